#!/usr/bin/env bash
# Builds Syphon.framework from its source, at a fixed commit, into vendor/ (or the folder given),
# for the architecture of the Node on the PATH, and gives it the install name that the add-on's
# run-path search finds (@rpath/Syphon.framework/...). Needs Xcode (xcodebuild) and git. The
# macOS workflow runs it, and so can anyone on their own Mac:
#
#   bash scripts/build-syphon.sh [FOLDER]
set -euo pipefail

# The Syphon source that lumisip is built and tested against: upstream main of 2025-01-03, whose
# Metal client clears hasNewFrame once a frame is taken, takes no lock of its own when its
# connection invalidates the frame (a server that resizes or quits), and whose other clients keep
# updating after one quits (docs/macos.md, "Syphon.framework", says what changed).
SYPHON_REPOSITORY=https://github.com/Syphon/Syphon-Framework.git
SYPHON_COMMIT=b834acdb90071d09785c3eb9ab0f35e8a8f3fe42
# The lowest macOS the framework runs on: lumisip's own. The project leaves it to Xcode's
# recommended value, which changes from one Xcode to the next.
SYPHON_DEPLOYMENT_TARGET=12.0

cd "$(dirname "$0")/.."
dest=${1:-vendor}
arch=$(node -p "({ arm64: 'arm64', x64: 'x86_64' })[process.arch] || process.arch")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git init -q "$work/source"
git -C "$work/source" fetch -q --depth 1 "$SYPHON_REPOSITORY" "$SYPHON_COMMIT"
git -C "$work/source" checkout -q FETCH_HEAD

# The project's headers are copied into the framework as they are (no build phase rewrites them)
# and its exported symbols are listed in the source; the module verifier checks the headers.
xcodebuild -project "$work/source/Syphon.xcodeproj" -target Syphon -configuration Release \
  ARCHS="$arch" ONLY_ACTIVE_ARCH=NO MACOSX_DEPLOYMENT_TARGET="$SYPHON_DEPLOYMENT_TARGET" \
  CODE_SIGNING_ALLOWED=NO SYMROOT="$work/build" build

mkdir -p "$dest"
rm -rf "$dest/Syphon.framework"
cp -R "$work/build/Release/Syphon.framework" "$dest/"
binary="$dest/Syphon.framework/Versions/A/Syphon"
# The classes and keys the add-on uses, exported under their own names.
exported=$(nm -gU "$binary")
# shellcheck disable=SC2016 # the class symbols hold a literal $
for symbol in '_OBJC_CLASS_$_SyphonServerDirectory' '_OBJC_CLASS_$_SyphonClientBase' \
  '_OBJC_CLASS_$_SyphonMetalClient' _SyphonServerDescriptionNameKey \
  _SyphonServerDescriptionAppNameKey _SyphonServerDescriptionUUIDKey; do
  grep -qF " $symbol" <<<"$exported" || { echo "Syphon.framework does not export $symbol" >&2; exit 1; }
done
# Whatever install name the project gives it, the add-on finds it by run path.
install_name_tool -id @rpath/Syphon.framework/Versions/A/Syphon "$binary"
codesign --force --sign - "$dest/Syphon.framework"
minos=$(otool -l "$binary" | awk '/LC_BUILD_VERSION/ { found = 1 } found && $1 == "minos" { print $2; exit }')
echo "Syphon.framework ($(lipo -archs "$binary"), macOS $minos+, $(otool -D "$binary" | tail -1)) in $dest"

#!/usr/bin/env bash
# Builds Syphon.framework from its source, at a fixed commit, into vendor/ (or the folder given),
# for the architecture of the Node on the PATH, and gives it the install name that the add-on's
# run-path search finds (@rpath/Syphon.framework/...). Needs Xcode (xcodebuild) and git. The
# macOS workflow runs it, and so can anyone on their own Mac:
#
#   bash scripts/build-syphon.sh [FOLDER]
set -euo pipefail

# The Syphon source that lumisip is built and tested against.
SYPHON_REPOSITORY=https://github.com/Syphon/Syphon-Framework.git
SYPHON_COMMIT=1e8cadb708436bc49d71f45379cedada860cab5d

cd "$(dirname "$0")/.."
dest=${1:-vendor}
arch=$(node -p "({ arm64: 'arm64', x64: 'x86_64' })[process.arch] || process.arch")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git init -q "$work/source"
git -C "$work/source" fetch -q --depth 1 "$SYPHON_REPOSITORY" "$SYPHON_COMMIT"
git -C "$work/source" checkout -q FETCH_HEAD

xcodebuild -project "$work/source/Syphon.xcodeproj" -target Syphon -configuration Release \
  ARCHS="$arch" ONLY_ACTIVE_ARCH=NO CODE_SIGNING_ALLOWED=NO SYMROOT="$work/build" build

mkdir -p "$dest"
rm -rf "$dest/Syphon.framework"
cp -R "$work/build/Release/Syphon.framework" "$dest/"
binary="$dest/Syphon.framework/Versions/A/Syphon"
# Whatever install name the project gives it, the add-on finds it by run path.
install_name_tool -id @rpath/Syphon.framework/Versions/A/Syphon "$binary"
codesign --force --sign - "$dest/Syphon.framework"
echo "Syphon.framework ($(lipo -archs "$binary"), $(otool -D "$binary" | tail -1)) in $dest"

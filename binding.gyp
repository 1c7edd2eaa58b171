# The add-ons and the project's test builds.
#
# What an application's install builds: only auricap.node and lumisip.node, the add-ons on the
# platform's own services. On macOS auricap always, lumisip where Syphon.framework is found; on
# Linux where pkg-config finds libpulse (auricap) and libpipewire-0.3 (lumisip). On macOS they are
# built for the architecture of the Node that builds them (its target_arch, which Node's
# common.gypi turns into ARCHS): arm64 on Apple Silicon.
#
# Everything else is a test build, declared in test-builds.gypi (which this file includes) and made
# only by the project's own commands (`npm run build:test`, which `npm test` runs first, and
# `npm run build -- --sanitize`), which set GYP_DEFINES test_builds=1 (and sanitize=1): the
# stand-in add-ons, the sanitizer variants, the native unit tests, the fixtures and the benchmark
# programs. test-builds.gypi lists them.

# Warnings are errors in the project's own sources (werror=1, the default); node-addon-api's
# headers are system headers, so its warnings are not. An application's install from source builds
# with werror=0, so that a newer compiler's new warning cannot fail it.
#
# Each source list and each flag set is written once, below; a target names its lists and, in the
# variable `sanitizer`, the flag set it is built with.
{
  'variables': {
    'test_builds%': 0,
    'sanitize%': 0,
    'werror%': 1,
    # ---- macOS: Syphon.framework ----
    # The folder that holds it (GYP_DEFINES=syphon_framework_dir=DIR); 1 where it is there, and
    # lumisip.node is built only then. The add-on links the framework from that folder and loads
    # it by run-path search: from that folder relative to the add-on, from beside the add-on (as
    # the prebuilt darwin packages carry it), or from an application's Contents/Frameworks.
    'variables': {'syphon_framework_dir%': '<(module_root_dir)/vendor'},
    'syphon_framework_dir%': '<(syphon_framework_dir)',
    'syphon%': '<!(node scripts/syphon-framework.js found "<(syphon_framework_dir)")',
    'syphon_rpath%': '<!(node scripts/syphon-framework.js rpath "<(syphon_framework_dir)")',
    # Linux: 1 where pkg-config finds libpulse (Debian: libpulse-dev) and libpipewire-0.3
    # (Debian: libpipewire-0.3-dev).
    'pulse%': '<!(pkg-config --exists libpulse && echo 1 || echo 0)',
    'pipewire%': '<!(pkg-config --exists libpipewire-0.3 && echo 1 || echo 0)',
    # 1 where libyuv's header is installed (Debian: libyuv-dev), for bench/yuv_libyuv_bench.cc.
    'libyuv%': '<!(test -e /usr/include/libyuv.h && echo 1 || echo 0)',

    # ---- Source lists ----
    'auricap_sources': ['src/auricap/addon.cc', 'src/auricap/delivery_queue.cc', 'src/common/keep_loaded.cc'],
    'pixel_sources': [
      'src/lumisip/pixel/pixel_convert.cc',
      'src/lumisip/pixel/pixel_rgb.cc',
      'src/lumisip/pixel/pixel_yuv.cc',
    ],
    'lumisip_sources': ['src/lumisip/addon.cc', 'src/lumisip/client_watch.cc', '<@(pixel_sources)', 'src/common/keep_loaded.cc'],
    'capture_sim_sources': [
      'src/auricap/macos/audio_format.cc',
      'src/auricap/macos/driver.cc',
      'src/auricap/sim/controls.cc',
      'src/auricap/sim/floods.cc',
      'src/auricap/sim/service.cc',
    ],
    # lumisip's macOS backend is its driver over the seam that the .mm file translates; the
    # stand-in build links the same driver over the stand-in of the seam.
    'frame_sim_sources': [
      'src/lumisip/macos/driver.cc',
      'src/lumisip/sim/service.cc',
      'src/lumisip/sim/controls.cc',
      'src/lumisip/sim/read_back_bench.cc',
    ],
    'capture_linux_sources': [
      'src/auricap/linux/backend.cc',
      'src/auricap/linux/capture_stream.cc',
      'src/auricap/linux/desktop_entry.cc',
      'src/auricap/linux/desktop_entry_text.cc',
      'src/auricap/linux/mixer.cc',
      'src/auricap/linux/playback_identity.cc',
      'src/auricap/linux/playback_query.cc',
      'src/auricap/linux/read_pacing.cc',
      'src/auricap/linux/recording_endings.cc',
      'src/auricap/linux/server_connection.cc',
      'src/auricap/linux/service_threads.cc',
      'src/auricap/linux/timeline.cc',
      'src/common/linux/system_log.cc',
    ],
    'frame_linux_sources': [
      'src/lumisip/linux/client_stream.cc',
      'src/lumisip/linux/directory.cc',
      'src/lumisip/linux/frame_layout.cc',
      'src/lumisip/linux/pipewire_loop.cc',
      'src/lumisip/linux/video_formats.cc',
      'src/common/linux/system_log.cc',
    ],
    'capture_macos_sources': [
      'src/auricap/macos/audio_format.cc',
      'src/auricap/macos/capture_service.mm',
      'src/auricap/macos/driver.cc',
      'src/common/macos/system_log.mm',
    ],
    'frame_macos_sources': [
      'src/lumisip/macos/driver.cc',
      'src/lumisip/macos/frame_service.mm',
      'src/common/macos/system_log.mm',
    ],

    # ---- Flag sets ----
    'warning_flags': ['-Wall', '-Wextra', '-Wno-unused-parameter'],
    # node-addon-api's folder, absolute: as an -isystem flag it is not made absolute for us.
    'napi_include': ["<!(node -p \"require('path').resolve(require('node-addon-api').include_dir)\")"],
    'asan_flags': ['-fsanitize=address,undefined', '-fno-omit-frame-pointer', '-g', '-O1'],
    # -Bsymbolic binds the variant's own calls to its own (instrumented) copies of inline library
    # code, such as shared pointers' reference counts, not to the host's uninstrumented ones.
    'tsan_flags': ['-fsanitize=thread', '-fno-omit-frame-pointer', '-g', '-O1'],
    'tsan_ldflags': ['-fsanitize=thread', '-Wl,-Bsymbolic'],
  },
  'target_defaults': {
    'variables': {
      # The flag set a target is built with: '' (none), 'asan' or 'tsan'.
      'sanitizer%': '',
      # The pkg-config package a Linux target compiles and links against, or ''.
      'pkg_config_package%': '',
    },
    # NODE_API_SWALLOW_UNTHROWABLE_EXCEPTIONS: a Node-API call that fails because its environment
    # is being torn down (a worker that terminates or exits) leaves the call's result empty instead
    # of ending the process when node-addon-api cannot throw the error.
    'defines': [
      'NAPI_VERSION=8',
      'NAPI_DISABLE_CPP_EXCEPTIONS',
      'NODE_ADDON_API_DISABLE_DEPRECATED',
      'NODE_API_SWALLOW_UNTHROWABLE_EXCEPTIONS',
    ],
    # Project headers are included by their path under src/.
    'include_dirs': ['src'],
    'cflags_cc': ['-std=c++17', '<@(warning_flags)', '-isystem', '<@(napi_include)'],
    'xcode_settings': {
      'CLANG_CXX_LANGUAGE_STANDARD': 'c++17',
      'GCC_ENABLE_CPP_EXCEPTIONS': 'NO',
      'WARNING_CFLAGS': ['<@(warning_flags)'],
      'OTHER_CFLAGS': ['-isystem', '<@(napi_include)'],
      'OTHER_CPLUSPLUSFLAGS': ['-isystem', '<@(napi_include)'],
    },
    'conditions': [
      ['werror==1', {
        'cflags_cc': ['-Werror'],
        'cflags_c': ['-Werror'],
        'xcode_settings': {'GCC_TREAT_WARNINGS_AS_ERRORS': 'YES'},
      }],
    ],
    'target_conditions': [
      ['sanitizer=="asan"', {
        'cflags_cc': ['<@(asan_flags)'],
        'cflags_c': ['<@(asan_flags)'],
        'ldflags': ['-fsanitize=address,undefined'],
        'xcode_settings': {
          'OTHER_CPLUSPLUSFLAGS': ['<@(asan_flags)'],
          'OTHER_LDFLAGS': ['-fsanitize=address,undefined'],
        },
      }],
      ['sanitizer=="tsan"', {
        'cflags_cc': ['<@(tsan_flags)'],
        'cflags_c': ['<@(tsan_flags)'],
        'ldflags': ['<@(tsan_ldflags)'],
        'xcode_settings': {
          'OTHER_CPLUSPLUSFLAGS': ['<@(tsan_flags)'],
          'OTHER_LDFLAGS': ['-fsanitize=thread'],
        },
      }],
      ['pkg_config_package!=""', {
        'cflags_cc': ['>!@(pkg-config --cflags >(pkg_config_package))'],
        'cflags_c': ['>!@(pkg-config --cflags >(pkg_config_package))'],
        'libraries': ['>!@(pkg-config --libs >(pkg_config_package))'],
      }],
    ],
  },
  # The test builds: made only by the project's own test commands.
  'includes': ['test-builds.gypi'],
  'targets': [],
  'conditions': [
    # ---- macOS: auricap.node on ScreenCaptureKit ----
    ['OS=="mac"', {
      'targets': [
        {
          'target_name': 'auricap',
          'sources': ['<@(auricap_sources)', '<@(capture_macos_sources)'],
          'xcode_settings': {
            'MACOSX_DEPLOYMENT_TARGET': '13.0',
            'CLANG_ENABLE_OBJC_ARC': 'YES',
          },
          'link_settings': {
            'libraries': [
              '$(SDKROOT)/System/Library/Frameworks/ScreenCaptureKit.framework',
              '$(SDKROOT)/System/Library/Frameworks/CoreMedia.framework',
              '$(SDKROOT)/System/Library/Frameworks/CoreGraphics.framework',
              '$(SDKROOT)/System/Library/Frameworks/AppKit.framework',
              '$(SDKROOT)/System/Library/Frameworks/Foundation.framework',
            ],
          },
        },
      ],
    }],
    # ---- macOS: lumisip.node on Syphon and Metal, where Syphon.framework is found ----
    ['OS=="mac" and syphon==1', {
      'targets': [
        {
          'target_name': 'lumisip',
          'sources': ['<@(lumisip_sources)', '<@(frame_macos_sources)'],
          'mac_framework_dirs': ['<(syphon_framework_dir)'],
          'xcode_settings': {
            'MACOSX_DEPLOYMENT_TARGET': '12.0',
            'CLANG_ENABLE_OBJC_ARC': 'YES',
            'LD_RUNPATH_SEARCH_PATHS': ['<(syphon_rpath)', '@loader_path', '@executable_path/../Frameworks'],
          },
          'link_settings': {
            'libraries': [
              'Syphon.framework',
              '$(SDKROOT)/System/Library/Frameworks/Metal.framework',
              # Apple's documentation of MTLCreateSystemDefaultDevice asks for it on macOS.
              '$(SDKROOT)/System/Library/Frameworks/CoreGraphics.framework',
              '$(SDKROOT)/System/Library/Frameworks/Foundation.framework',
            ],
          },
        },
      ],
    }],
    # ---- Linux: auricap.node on libpulse; the tone player of the end-to-end suite ----
    ['OS=="linux" and pulse==1', {
      'targets': [
        {
          'target_name': 'auricap',
          'variables': {'pkg_config_package': 'libpulse'},
          'sources': ['<@(auricap_sources)', '<@(capture_linux_sources)'],
        },
      ],
    }],
    # Nothing to build (Linux without either library, another platform): one target that builds
    # nothing, since gyp fails on a file without targets. scripts/build-native.js says what is
    # missing before it gets here.
    ['OS!="mac" and not (OS=="linux" and (pulse==1 or pipewire==1)) and test_builds==0', {
      'targets': [{'target_name': 'no_addon_here', 'type': 'none'}],
    }],
    # ---- Linux: lumisip.node on PipeWire; the test publisher ----
    ['OS=="linux" and pipewire==1', {
      'targets': [
        {
          'target_name': 'lumisip',
          'variables': {'pkg_config_package': 'libpipewire-0.3'},
          'sources': ['<@(lumisip_sources)', '<@(frame_linux_sources)'],
        },
      ],
    }],
  ],
}

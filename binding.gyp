# auricap_sim.node and lumisip_sim.node are the add-ons on the stand-in services (tests only); the
# *_asan variants are the same with AddressSanitizer and UndefinedBehaviorSanitizer, built when the
# gyp variable sanitize is 1 (GYP_DEFINES=sanitize=1). auricap.node and lumisip.node, on the
# platform's own services, are built per platform in the conditions below: on macOS always, on
# Linux where pkg-config finds libpulse (auricap) and libpipewire-0.3 (lumisip).
# pixel_convert_check and pixel_convert_bench are executables for the frame conversion: its
# exhaustive check (with a sanitizer variant) and its benchmark.
{
  'variables': {
    'sanitize%': 0,
    'native': 'src/main/native',
    # macOS: the folder that holds Syphon.framework. lumisip.node finds the framework there when it
    # is linked and, by run-path search, when it is loaded. GYP_DEFINES=syphon_framework_dir=DIR.
    'syphon_framework_dir%': '<(module_root_dir)/vendor',
    # ---- auricap on Linux (PulseAudio protocol) ----
    # 1 where pkg-config finds libpulse (Debian: libpulse-dev).
    'pulse%': '<!(pkg-config --exists libpulse && echo 1 || echo 0)',
    # ---- end auricap on Linux ----
    # ---- lumisip on Linux (PipeWire) ----
    # 1 where pkg-config finds libpipewire-0.3 (Debian: libpipewire-0.3-dev).
    'pipewire%': '<!(pkg-config --exists libpipewire-0.3 && echo 1 || echo 0)',
    # ---- end lumisip on Linux ----
  },
  'target_defaults': {
    'include_dirs': ["<!(node -p \"require('node-addon-api').include_dir\")"],
    'defines': ['NAPI_VERSION=8', 'NAPI_DISABLE_CPP_EXCEPTIONS', 'NODE_ADDON_API_DISABLE_DEPRECATED'],
    'cflags_cc': ['-std=c++17', '-Wall', '-Wextra', '-Wno-unused-parameter'],
    'xcode_settings': {
      'CLANG_CXX_LANGUAGE_STANDARD': 'c++17',
      'GCC_ENABLE_CPP_EXCEPTIONS': 'NO',
      'ARCHS': ['arm64'],
      'WARNING_CFLAGS': ['-Wall', '-Wextra', '-Wno-unused-parameter'],
    },
  },
  'targets': [
    {
      'target_name': 'auricap_sim',
      'sources': ['<(native)/auricap_addon.cc', '<(native)/platform/sim/capture_sim.cc'],
      'xcode_settings': {'MACOSX_DEPLOYMENT_TARGET': '13.0'},
    },
    {
      'target_name': 'lumisip_sim',
      'sources': [
        '<(native)/lumisip_addon.cc',
        '<(native)/pixel_convert.cc',
        '<(native)/platform/sim/frame_sim.cc',
      ],
      'xcode_settings': {'MACOSX_DEPLOYMENT_TARGET': '12.0'},
    },
    # --- pixel conversion: check and benchmark executables
    {
      'target_name': 'pixel_convert_check',
      'type': 'executable',
      'sources': ['<(native)/pixel_convert.cc', 'test/native/pixel_convert_check.cc'],
    },
    {
      'target_name': 'pixel_convert_bench',
      'type': 'executable',
      'sources': ['<(native)/pixel_convert.cc', 'bench/pixel_convert_bench.cc'],
    },
    # --- end pixel conversion
  ],
  'conditions': [
    # ---- macOS: auricap.node on ScreenCaptureKit, lumisip.node on Syphon and Metal ----
    ['OS=="mac"', {
      'targets': [
        {
          'target_name': 'auricap',
          'sources': [
            '<(native)/auricap_addon.cc',
            '<(native)/platform/macos/capture_service.mm',
            '<(native)/platform/macos/system_log.mm',
          ],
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
        {
          'target_name': 'lumisip',
          'sources': [
            '<(native)/lumisip_addon.cc',
            '<(native)/pixel_convert.cc',
            '<(native)/platform/macos/frame_service.mm',
            '<(native)/platform/macos/system_log.mm',
          ],
          'mac_framework_dirs': ['<(syphon_framework_dir)'],
          'xcode_settings': {
            'MACOSX_DEPLOYMENT_TARGET': '12.0',
            'CLANG_ENABLE_OBJC_ARC': 'YES',
            'LD_RUNPATH_SEARCH_PATHS': ['<(syphon_framework_dir)'],
          },
          'link_settings': {
            'libraries': [
              'Syphon.framework',
              '$(SDKROOT)/System/Library/Frameworks/Metal.framework',
              '$(SDKROOT)/System/Library/Frameworks/Foundation.framework',
            ],
          },
        },
      ],
    }],
    # ---- end of macOS ----
    # ---- auricap on Linux (PulseAudio protocol) ----
    # auricap.node on the libpulse capture service, and the tone player of the end-to-end suite.
    ['OS=="linux" and pulse==1', {
      'targets': [
        {
          'target_name': 'auricap',
          'sources': [
            '<(native)/auricap_addon.cc',
            '<(native)/platform/linux/capture_service.cc',
            '<(native)/platform/linux/desktop_entry.cc',
            '<(native)/platform/linux/system_log.cc',
          ],
          'cflags_cc': ['<!@(pkg-config --cflags libpulse)'],
          'libraries': ['<!@(pkg-config --libs libpulse)'],
        },
        {
          'target_name': 'auricap_tone_player',
          'type': 'executable',
          'sources': ['test/fixtures/tone-player.cc'],
          'cflags_cc': ['<!@(pkg-config --cflags libpulse)'],
          'libraries': ['<!@(pkg-config --libs libpulse)', '-lm'],
        },
      ],
    }],
    # ---- end auricap on Linux ----
    # ---- lumisip on Linux (PipeWire) ----
    # lumisip.node on the PipeWire frame service, and the test publisher that the end-to-end suite
    # and bench/pipewire-frames.js run; lumisip_asan.node is lumisip.node with the sanitizers.
    ['OS=="linux" and pipewire==1', {
      'targets': [
        {
          'target_name': 'lumisip',
          'sources': [
            '<(native)/lumisip_addon.cc',
            '<(native)/pixel_convert.cc',
            '<(native)/platform/linux/frame_service.cc',
            '<(native)/platform/linux/system_log.cc',
          ],
          'cflags_cc': ['<!@(pkg-config --cflags libpipewire-0.3)'],
          'libraries': ['<!@(pkg-config --libs libpipewire-0.3)'],
        },
        {
          'target_name': 'lumisip_publisher',
          'type': 'executable',
          'sources': ['test/fixtures/lumisip-publisher.c'],
          'cflags_c': ['-std=gnu11', '-Wall', '-Wextra', '<!@(pkg-config --cflags libpipewire-0.3)'],
          'libraries': ['<!@(pkg-config --libs libpipewire-0.3)'],
        },
      ],
    }],
    ['OS=="linux" and pipewire==1 and sanitize==1', {
      'targets': [
        {
          'target_name': 'lumisip_asan',
          'sources': [
            '<(native)/lumisip_addon.cc',
            '<(native)/pixel_convert.cc',
            '<(native)/platform/linux/frame_service.cc',
            '<(native)/platform/linux/system_log.cc',
          ],
          'cflags_cc': [
            '<!@(pkg-config --cflags libpipewire-0.3)',
            '-fsanitize=address,undefined', '-fno-omit-frame-pointer', '-g', '-O1',
          ],
          'ldflags': ['-fsanitize=address,undefined'],
          'libraries': ['<!@(pkg-config --libs libpipewire-0.3)'],
        },
      ],
    }],
    # ---- end lumisip on Linux ----
    ['sanitize==1', {
      'targets': [
        {
          'target_name': 'auricap_sim_asan',
          'sources': ['<(native)/auricap_addon.cc', '<(native)/platform/sim/capture_sim.cc'],
          'cflags_cc': ['-fsanitize=address,undefined', '-fno-omit-frame-pointer', '-g', '-O1'],
          'ldflags': ['-fsanitize=address,undefined'],
          'xcode_settings': {
            'MACOSX_DEPLOYMENT_TARGET': '13.0',
            'OTHER_CPLUSPLUSFLAGS': ['-fsanitize=address,undefined', '-fno-omit-frame-pointer'],
            'OTHER_LDFLAGS': ['-fsanitize=address,undefined'],
          },
        },
        {
          'target_name': 'lumisip_sim_asan',
          'sources': [
            '<(native)/lumisip_addon.cc',
            '<(native)/pixel_convert.cc',
            '<(native)/platform/sim/frame_sim.cc',
          ],
          'cflags_cc': ['-fsanitize=address,undefined', '-fno-omit-frame-pointer', '-g', '-O1'],
          'ldflags': ['-fsanitize=address,undefined'],
          'xcode_settings': {
            'MACOSX_DEPLOYMENT_TARGET': '12.0',
            'OTHER_CPLUSPLUSFLAGS': ['-fsanitize=address,undefined', '-fno-omit-frame-pointer'],
            'OTHER_LDFLAGS': ['-fsanitize=address,undefined'],
          },
        },
        # --- pixel conversion: the check with AddressSanitizer and UndefinedBehaviorSanitizer
        {
          'target_name': 'pixel_convert_check_asan',
          'type': 'executable',
          'sources': ['<(native)/pixel_convert.cc', 'test/native/pixel_convert_check.cc'],
          'cflags_cc': ['-fsanitize=address,undefined', '-fno-omit-frame-pointer', '-g', '-O1'],
          'ldflags': ['-fsanitize=address,undefined'],
          'xcode_settings': {
            'OTHER_CPLUSPLUSFLAGS': ['-fsanitize=address,undefined', '-fno-omit-frame-pointer'],
            'OTHER_LDFLAGS': ['-fsanitize=address,undefined'],
          },
        },
        # --- end pixel conversion
      ],
    }],
  ],
}

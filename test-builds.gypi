# The project's test builds, included by binding.gyp (it sits beside it, so paths here are relative
# to the root as there): made only where test_builds=1, and the sanitizer variants where
# sanitize=1 too, which only the project's own test commands set. A new test target goes in a block
# whose condition includes one of them, never among the two add-ons of binding.gyp, so that an
# application's install goes on building only those.
# - auricap_sim.node, lumisip_sim.node: the add-ons on the stand-ins of the macOS frameworks.
# - With sanitize=1, the *_asan variants (AddressSanitizer + UndefinedBehaviorSanitizer) of the
#   stand-in builds, of the real Linux add-ons and of the pixel checks, and the *_tsan variants
#   (ThreadSanitizer) of the stand-in builds and of the real Linux add-ons.
# - pixel_convert_check, frame_convert_check and pixel_convert_bench: the frame conversions'
#   exhaustive checks and their benchmark; frame_layout_check: where the Linux backend finds a
#   frame's planes in a PipeWire buffer; linux_units.node: the pure units of the Linux audio
#   backend (the mixer, the desktop-entry texts) for their table tests; auricap_tone_player and
#   lumisip_publisher: the end-to-end suites' fixtures; yuv_libyuv_bench, where libyuv is
#   installed: the YUV conversion against libyuv's.
{
  'variables': {
    # The pure units of the Linux capture service, with the test build that exposes them.
    'linux_units_sources': [
      'src/auricap/linux/desktop_entry_text.cc',
      'src/auricap/linux/mixer.cc',
      'test/native/linux_units_addon.cc',
    ],
    'pixel_check_sources': ['<@(pixel_sources)', 'test/native/pixel_convert_check.cc'],
    'frame_check_sources': ['<@(pixel_sources)', 'test/native/frame_convert_check.cc'],
    'layout_check_sources': [
      '<@(pixel_sources)',
      'src/lumisip/linux/frame_layout.cc',
      'test/native/frame_layout_check.cc',
    ],
    'pixel_bench_sources': ['<@(pixel_sources)', 'bench/pixel_convert_bench.cc'],
  },
  'conditions': [
    # ---- Test builds: the stand-ins, the pure units and the pixel check and benchmark ----
    ['test_builds==1', {
      'targets': [
        {
          'target_name': 'auricap_sim',
          'sources': ['<@(auricap_sources)', '<@(capture_sim_sources)'],
          'xcode_settings': {'MACOSX_DEPLOYMENT_TARGET': '13.0'},
        },
        {
          'target_name': 'lumisip_sim',
          'sources': ['<@(lumisip_sources)', '<@(frame_sim_sources)'],
          'xcode_settings': {'MACOSX_DEPLOYMENT_TARGET': '12.0'},
        },
        {
          'target_name': 'linux_units',
          'sources': ['<@(linux_units_sources)'],
        },
        {
          'target_name': 'pixel_convert_check',
          'type': 'executable',
          'sources': ['<@(pixel_check_sources)'],
        },
        {
          'target_name': 'frame_convert_check',
          'type': 'executable',
          'sources': ['<@(frame_check_sources)'],
        },
        {
          'target_name': 'frame_layout_check',
          'type': 'executable',
          'sources': ['<@(layout_check_sources)'],
        },
        {
          'target_name': 'pixel_convert_bench',
          'type': 'executable',
          'sources': ['<@(pixel_bench_sources)'],
        },
      ],
    }],
    ['OS=="linux" and pulse==1 and test_builds==1', {
      'targets': [
        {
          'target_name': 'auricap_tone_player',
          'type': 'executable',
          'variables': {'pkg_config_package': 'libpulse'},
          'sources': ['test/fixtures/tone-player.cc'],
          'libraries': ['-lm'],
        },
      ],
    }],
    ['OS=="linux" and pipewire==1 and test_builds==1', {
      'targets': [
        {
          'target_name': 'lumisip_publisher',
          'type': 'executable',
          'variables': {'pkg_config_package': 'libpipewire-0.3'},
          'sources': ['test/fixtures/lumisip-publisher.c'],
          'cflags_c': ['-std=gnu11', '<@(warning_flags)'],
        },
      ],
    }],
    # ---- The YUV conversion against libyuv's (bench/yuv-libyuv.js) ----
    ['test_builds==1 and libyuv==1', {
      'targets': [
        {
          'target_name': 'yuv_libyuv_bench',
          'type': 'executable',
          'sources': ['<@(pixel_sources)', 'bench/yuv_libyuv_bench.cc'],
          'libraries': ['-lyuv'],
        },
      ],
    }],
    # ---- Sanitizer variants (GYP_DEFINES="test_builds=1 sanitize=1") ----
    ['sanitize==1', {
      'targets': [
        {
          'target_name': 'linux_units_asan',
          'variables': {'sanitizer': 'asan'},
          'sources': ['<@(linux_units_sources)'],
        },
        {
          'target_name': 'auricap_sim_asan',
          'variables': {'sanitizer': 'asan'},
          'sources': ['<@(auricap_sources)', '<@(capture_sim_sources)'],
          'xcode_settings': {'MACOSX_DEPLOYMENT_TARGET': '13.0'},
        },
        {
          'target_name': 'lumisip_sim_asan',
          'variables': {'sanitizer': 'asan'},
          'sources': ['<@(lumisip_sources)', '<@(frame_sim_sources)'],
          'xcode_settings': {'MACOSX_DEPLOYMENT_TARGET': '12.0'},
        },
        {
          'target_name': 'auricap_sim_tsan',
          'variables': {'sanitizer': 'tsan'},
          'sources': ['<@(auricap_sources)', '<@(capture_sim_sources)'],
          'xcode_settings': {'MACOSX_DEPLOYMENT_TARGET': '13.0'},
        },
        {
          'target_name': 'lumisip_sim_tsan',
          'variables': {'sanitizer': 'tsan'},
          'sources': ['<@(lumisip_sources)', '<@(frame_sim_sources)'],
          'xcode_settings': {'MACOSX_DEPLOYMENT_TARGET': '12.0'},
        },
        {
          'target_name': 'pixel_convert_check_asan',
          'type': 'executable',
          'variables': {'sanitizer': 'asan'},
          'sources': ['<@(pixel_check_sources)'],
        },
        {
          'target_name': 'frame_convert_check_asan',
          'type': 'executable',
          'variables': {'sanitizer': 'asan'},
          'sources': ['<@(frame_check_sources)'],
        },
      ],
    }],
    ['OS=="linux" and pulse==1 and sanitize==1', {
      'targets': [
        {
          'target_name': 'auricap_asan',
          'variables': {'sanitizer': 'asan', 'pkg_config_package': 'libpulse'},
          'sources': ['<@(auricap_sources)', '<@(capture_linux_sources)'],
        },
        {
          'target_name': 'auricap_tsan',
          'variables': {'sanitizer': 'tsan', 'pkg_config_package': 'libpulse'},
          'sources': ['<@(auricap_sources)', '<@(capture_linux_sources)'],
        },
      ],
    }],
    ['OS=="linux" and pipewire==1 and sanitize==1', {
      'targets': [
        {
          'target_name': 'lumisip_asan',
          'variables': {'sanitizer': 'asan', 'pkg_config_package': 'libpipewire-0.3'},
          'sources': ['<@(lumisip_sources)', '<@(frame_linux_sources)'],
        },
        {
          'target_name': 'lumisip_tsan',
          'variables': {'sanitizer': 'tsan', 'pkg_config_package': 'libpipewire-0.3'},
          'sources': ['<@(lumisip_sources)', '<@(frame_linux_sources)'],
        },
      ],
    }],
  ],
}

# The project's test builds, included by binding.gyp (it sits beside it, so paths here are relative
# to the root as there): made only where test_builds=1, and the sanitizer variants where
# sanitize=1 too, which only the project's own test commands set. A new test target goes in a block
# whose condition includes one of them, never among the two add-ons of binding.gyp, so that an
# application's install goes on building only those.
# - auricap_sim.node, lumisip_sim.node: the add-ons on the stand-ins of the macOS frameworks.
# - With sanitize=1, the *_asan variants (AddressSanitizer + UndefinedBehaviorSanitizer) of the
#   stand-in builds, of the real Linux add-ons and of the unit tests, and the *_tsan variants
#   (ThreadSanitizer) of the stand-in builds and of the real Linux add-ons.
# - native_units: the unit tests of the pure C++ units (GoogleTest; Debian: libgtest-dev): the
#   mixer, the sample formats, who plays a sink input (where libpulse is there), the desktop-entry
#   texts, the audio format check, where a frame's planes lie in a PipeWire buffer, and the frame
#   conversions, exhaustively for each compiled form; test/native-units.test.js runs it.
# - pixel_convert_bench: the frame conversions' benchmark; auricap_tone_player and
#   lumisip_publisher: the end-to-end suites' fixtures; yuv_libyuv_bench, where libyuv is
#   installed: the YUV conversion against libyuv's; malloc_in_use.node, on Linux: malloc's bytes
#   in use, for bench/daemon-memory.js.
{
  'variables': {
    # The unit tests and the pure units they test; those that need libpulse's property lists
    # apart.
    'native_units_sources': [
      '<@(pixel_sources)',
      'src/auricap/delivery_queue.cc',
      'src/auricap/linux/desktop_entry_text.cc',
      'src/auricap/linux/mixer.cc',
      'src/auricap/linux/read_pacing.cc',
      'src/auricap/linux/timeline.cc',
      'src/auricap/macos/audio_format.cc',
      'src/lumisip/linux/frame_layout.cc',
      'test/native/audio_format_test.cc',
      'test/native/delivery_queue_test.cc',
      'test/native/desktop_entry_test.cc',
      'test/native/frame_convert_test.cc',
      'test/native/frame_layout_test.cc',
      'test/native/mixer_test.cc',
      'test/native/read_pacing_test.cc',
      'test/native/sample_format_test.cc',
      'test/native/timeline_test.cc',
      'test/native/unpremultiply_test.cc',
    ],
    'native_units_pulse_sources': [
      'src/auricap/linux/playback_identity.cc',
      'test/native/playback_identity_test.cc',
    ],
    # How the unit tests build: GoogleTest's own main, and the folder of their fixtures. The audio
    # format's header brings node-addon-api's, whose inline classes leave their vtables, and with
    # them references to Node-API, in every object file: the program is linked without the
    # sections that nothing it runs refers to (and so without Node's -rdynamic, which would keep
    # them all), so that it needs no Node.
    'native_units_libraries': ['-lgtest_main', '-lgtest', '-pthread'],
    'native_units_cflags': ['-ffunction-sections', '-fdata-sections'],
    'native_units_ldflags': ['-Wl,--gc-sections'],
    'native_units_defines': ['NATIVE_UNITS_FIXTURES="<(module_root_dir)/test/fixtures"'],
    'pixel_bench_sources': ['<@(pixel_sources)', 'bench/pixel_convert_bench.cc'],
  },
  'conditions': [
    # ---- Test builds: the stand-ins, the unit tests and the pixel benchmark ----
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
          'target_name': 'native_units',
          'type': 'executable',
          'sources': ['<@(native_units_sources)'],
          'defines': ['<@(native_units_defines)'],
          'libraries': ['<@(native_units_libraries)'],
          'cflags_cc': ['<@(native_units_cflags)'],
          'ldflags': ['<@(native_units_ldflags)'],
          'ldflags!': ['-rdynamic'],
          'conditions': [
            ['pulse==1', {
              'variables': {'pkg_config_package': 'libpulse'},
              'sources': ['<@(native_units_pulse_sources)'],
            }],
          ],
        },
        {
          'target_name': 'pixel_convert_bench',
          'type': 'executable',
          'sources': ['<@(pixel_bench_sources)'],
        },
      ],
    }],
    ['OS=="linux" and test_builds==1', {
      'targets': [
        {
          'target_name': 'malloc_in_use',
          'sources': ['bench/support/malloc_in_use.cc'],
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
          'target_name': 'native_units_asan',
          'type': 'executable',
          'variables': {'sanitizer': 'asan'},
          'sources': ['<@(native_units_sources)'],
          'defines': ['<@(native_units_defines)'],
          'libraries': ['<@(native_units_libraries)'],
          'cflags_cc': ['<@(native_units_cflags)'],
          'ldflags': ['<@(native_units_ldflags)'],
          'ldflags!': ['-rdynamic'],
          'conditions': [
            ['pulse==1', {
              'variables': {'pkg_config_package': 'libpulse'},
              'sources': ['<@(native_units_pulse_sources)'],
            }],
          ],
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

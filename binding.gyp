# auricap_sim.node and lumisip_sim.node are the add-ons on the stand-in services (tests only); the
# *_asan variants are the same with AddressSanitizer and UndefinedBehaviorSanitizer, built when the
# gyp variable sanitize is 1 (GYP_DEFINES=sanitize=1). auricap.node, on the platform's own capture
# service, is built where there is one: on Linux the libpulse service (Debian's libpulse-dev), with
# auricap_tone_player, the tone player of the end-to-end tests.
{
  'variables': {
    'sanitize%': 0,
    'native': 'src/main/native',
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
  ],
  'conditions': [
    ['OS=="linux"', {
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
      ],
    }],
  ],
}

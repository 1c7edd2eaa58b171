'use strict';
// The macOS platform files, checked where there is no macOS SDK: each compiles against the
// project's declarations of the frameworks (scripts/check-macos.js), and the check rejects a copy
// with a fault in it, so a misspelt selector or a wrong argument cannot slip through. On macOS the
// build itself compiles these files against the SDK, so the check is skipped there.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { checkFile, haveClang, platformFiles, platformFile, targetOf } = require('../scripts/check-macos');

const skip =
  process.platform === 'darwin'
    ? 'on macOS the build compiles the platform files against the SDK'
    : !haveClang() && 'clang++ is not installed (.ci/run installs it)';
if (skip) console.log(`macOS layers check skipped: ${skip}`);

test('every macOS platform file compiles against the declarations', { skip }, async () => {
  const files = platformFiles();
  assert.deepEqual(
    files.map((file) => path.basename(file)),
    ['capture_service.mm', 'frame_service.mm', 'system_log.mm'],
  );
  const results = await Promise.all(files.map((file) => checkFile(file)));
  results.forEach(({ status, diagnostics }, i) => {
    assert.equal(status, 0, `${path.basename(files[i])}:\n${diagnostics}`);
  });
});

// One fault per way the check catches one; each is a one-line substitution in a copy.
const faults = [
  {
    what: 'a misspelt selector',
    file: 'frame_service.mm',
    from: 'runUntilDate:',
    to: 'runUntilDates:',
    diagnostic: /no visible @interface for 'NSRunLoop' declares the selector 'runUntilDates:'/,
  },
  {
    what: 'an argument of the wrong type',
    file: 'frame_service.mm',
    from: 'options:nil',
    to: 'options:@"none"',
    diagnostic:
      /cannot initialize a parameter of type 'NSDictionary<NSString \*,id> \* _Nullable' with an rvalue of type 'NSString \*'/,
  },
  {
    what: 'nil where the framework requires an object',
    file: 'capture_service.mm',
    from: 'exceptingWindows:@[]',
    to: 'exceptingWindows:nil',
    diagnostic: /null passed to a callee that requires a non-null argument/,
  },
  {
    what: 'a misspelt function',
    file: 'capture_service.mm',
    from: 'CGRequestScreenCaptureAccess()',
    to: 'CGRequestScreenCaptureAcess()',
    diagnostic: /use of undeclared identifier 'CGRequestScreenCaptureAcess'/,
  },
  {
    what: 'a message to an untyped receiver, which no declaration would check',
    file: 'capture_service.mm',
    from: 'NSObject* value =',
    to: 'id value =',
    diagnostic: /messaging unqualified id/,
  },
  {
    what: 'a call newer than the deployment target',
    file: 'frame_service.mm', // lumisip: macOS 12.0
    from: '#import <Syphon/Syphon.h>\n',
    to:
      '#import <Syphon/Syphon.h>\n#import <ScreenCaptureKit/ScreenCaptureKit.h>\n' +
      'void captureAudio(SCStreamConfiguration* configuration) { configuration.capturesAudio = true; }\n',
    diagnostic: /'setCapturesAudio:' is only available on macOS 13\.0 or newer/,
  },
  {
    what: 'an object that only the framework makes, made with new',
    file: 'capture_service.mm',
    from: 'SCStream* stream = [[SCStream alloc]',
    to: 'SCStream* stream = [SCStream new];\n    stream = [[SCStream alloc]',
    diagnostic: /'new' is unavailable/,
  },
  {
    what: 'a log format that does not fit its argument',
    file: 'system_log.mm',
    from: 'NSLog(@"%@"',
    to: 'NSLog(@"%s"',
    diagnostic: /format specifies type 'char \*' but the argument has type 'NSString/,
  },
];

const rejects = 'the check rejects a copy of a platform file with a fault in it';
test(rejects, { skip, concurrency: true }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'macos-check-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const copy = (file, source) => {
    const target = path.join(dir, file);
    fs.writeFileSync(target, source);
    return target;
  };
  const read = (file) => fs.readFileSync(platformFile(file), 'utf8');

  // Each case writes its own copy, so they compile side by side.
  const cases = [
    ...[...new Set(faults.map((fault) => fault.file))].map((file) =>
      t.test(`an unchanged copy of ${file} compiles, so a failure below is the fault`, async () => {
        const { status, diagnostics } = await checkFile(copy(`unchanged-${file}`, read(file)), targetOf(file));
        assert.equal(status, 0, diagnostics);
      }),
    ),
    ...faults.map((fault, i) =>
      t.test(fault.what, async () => {
        const source = read(fault.file);
        assert.equal(source.split(fault.from).length, 2, `"${fault.from}" once in ${fault.file}`);
        const broken = copy(`fault${i}-${fault.file}`, source.replace(fault.from, fault.to));
        const { status, diagnostics } = await checkFile(broken, targetOf(fault.file));
        assert.notEqual(status, 0, 'the broken copy compiled');
        assert.match(diagnostics, fault.diagnostic);
      }),
    ),
  ];
  await Promise.all(cases);
});

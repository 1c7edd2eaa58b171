#!/usr/bin/env node
// Reads the reports that the processes of a sanitizer run wrote (each to a file of its own, through
// the sanitizer's log_path) and says which of them count; used by .ci/run.
//
//   node scripts/sanitizer-reports.js asan|tsan DIR
//
// asan: every AddressSanitizer, LeakSanitizer or UndefinedBehaviorSanitizer report counts.
// tsan: a ThreadSanitizer report counts when any frame of it is the project's code (one of its
// sources, or one of its builds, node-addon-api's trampoline alone aside); the others are races
// inside the uninstrumented Node and V8 that the suppressions do not name, listed by their
// summary line. The suppressions that filtered reports are listed with their counts.
//
// Prints the reports that count in full; exits with status 1 when there is one, else 0.
'use strict';
const fs = require('node:fs');
const path = require('node:path');

const [kind, dir] = process.argv.slice(2);
if (!['asan', 'tsan'].includes(kind) || !dir) {
  console.error('usage: node scripts/sanitizer-reports.js asan|tsan DIR');
  process.exit(2);
}

const PROJECT_FRAME = /src\/main\/native\/|\b(auricap|lumisip)[a-z_]*\.node\+0x/;
// node-addon-api's trampoline, which every export runs through: on its own (with none of the
// project's functions above it) it only shows that Node's code was entered from an export, where
// Node's frames in between are not symbolized, as in races between Node's and V8's own threads.
// A frame of a function template shows its return type first (`napi_value__* Napi::details::...`).
const TRAMPOLINE_FRAME = /^\s*#\d+ (?:[\w:<>]+\*? )?Napi::details::.*$/gm;
const isProjects = (report) => PROJECT_FRAME.test(report.replace(TRAMPOLINE_FRAME, ''));
const files = fs.existsSync(dir) ? fs.readdirSync(dir).map((name) => path.join(dir, name)) : [];
const texts = files.map((file) => fs.readFileSync(file, 'utf8'));

// ThreadSanitizer frames each report with lines of "=" and ends each process's file with
// "ThreadSanitizer: Matched N suppressions (pid=...):" followed by "COUNT NAME" lines.
function tsanReports(text) {
  return text.split(/^==================$/m).filter((block) => block.includes('WARNING: ThreadSanitizer'));
}
function suppressionsUsed(text, into) {
  const at = text.search(/Matched \d+ suppressions/);
  if (at < 0) return;
  for (const line of text.slice(at).split('\n').slice(1)) {
    const match = /^(\d+) (\S+)$/.exec(line.trim());
    if (!match) break;
    into.set(match[2], (into.get(match[2]) ?? 0) + Number(match[1]));
  }
}
const summary = (report) => /SUMMARY: .*/.exec(report)?.[0] ?? report.split('\n').find(Boolean);

let counted = [];
if (kind === 'asan') {
  counted = texts.filter((text) => /ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:/.test(text));
} else {
  const suppressed = new Map();
  const others = new Map();
  for (const text of texts) {
    suppressionsUsed(text, suppressed);
    for (const report of tsanReports(text)) {
      if (isProjects(report)) counted.push(report);
      else others.set(summary(report), (others.get(summary(report)) ?? 0) + 1);
    }
  }
  console.log('--- tsan: reports filtered by the suppressions (.ci/tsan-suppressions.txt)');
  for (const [name, count] of suppressed) console.log(`${String(count).padStart(8)}  ${name}`);
  console.log("--- tsan: reports with no frame in the project's code");
  for (const [line, count] of others) console.log(`${String(count).padStart(8)}  ${line}`);
}

for (const report of counted) console.error(report);
console.log(`--- ${kind}: ${counted.length} reports in the project's code`);
process.exit(counted.length ? 1 : 0);

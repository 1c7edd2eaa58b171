'use strict';
// The texts that the Linux capture service reads to find an application's category: desktop
// entries (the [Desktop Entry] group, the escapes of string values, the program of Exec, the first
// of Categories) and a process environment (GIO_LAUNCHED_DESKTOP_FILE and its pid).
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const units = require(path.resolve(__dirname, '..', process.env.LINUX_UNITS ?? 'build/Release/linux_units.node'));

const entry = (lines) => `[Desktop Entry]\n${lines.join('\n')}\n`;

test('desktop entries: the group, the keys and the escapes of their values', () => {
  const rows = [
    {
      what: 'the keys read',
      text: entry(['Type=Application', 'Exec=tone --x', 'TryExec=tone', 'Categories=Game;', 'Hidden=false']),
      want: { categories: 'Game;', exec: 'tone --x', tryExec: 'tone', hidden: false },
    },
    { what: 'no [Desktop Entry] group', text: '[Desktop Action new]\nExec=tone\n', want: null },
    { what: 'an empty file', text: '', want: null },
    {
      what: 'keys of other groups are not read',
      text: `${entry(['Exec=a'])}[Desktop Action x]\nExec=b\nCategories=X;\n`,
      want: { categories: '', exec: 'a', tryExec: '', hidden: false },
    },
    {
      what: 'comments, blank lines, CR line ends and spaces around = are skipped',
      text: '# comment\r\n\r\n[Desktop Entry]\r\n  Exec = tone  \r\n#Exec=other\r\nCategories =Audio;\r\n',
      want: { categories: 'Audio;', exec: 'tone', tryExec: '', hidden: false },
    },
    {
      what: 'the escapes \\s \\n \\t \\r \\\\ are undone, an unknown one keeps its character',
      text: entry(['Exec=/opt/My\\sApp/run\\t\\n\\r\\\\x\\q']),
      want: { categories: '', exec: '/opt/My App/run\t\n\r\\xq', tryExec: '', hidden: false },
    },
    {
      what: 'a trailing backslash stays',
      text: entry(['TryExec=tone\\']),
      want: { categories: '', exec: '', tryExec: 'tone\\', hidden: false },
    },
    {
      what: 'Hidden=true hides it; a line without = is ignored',
      text: entry(['Hidden=true', 'garbage']),
      want: { categories: '', exec: '', tryExec: '', hidden: true },
    },
    {
      what: 'a later key wins',
      text: entry(['Exec=a', 'Exec=b']),
      want: { categories: '', exec: 'b', tryExec: '', hidden: false },
    },
  ];
  for (const row of rows) assert.deepEqual(units.parseEntry(row.text), row.want, row.what);
});

test('desktop entries: the program of Exec and the first category', () => {
  const programs = [
    ['tone --name x', 'tone'],
    ['  /usr/bin/tone\t%U', '/usr/bin/tone'],
    ['"/opt/My Apps/tone" --x', '/opt/My Apps/tone'],
    ['"/opt/a\\"b/tone"', '/opt/a"b/tone'],
    ['"/opt/unterminated', '/opt/unterminated'],
    ['', ''],
    ['   ', ''],
  ];
  for (const [exec, program] of programs) assert.equal(units.execProgram(exec), program, JSON.stringify(exec));
  const categories = [
    ['Categories=Game;AudioVideo;', 'Game'],
    ['Categories=;; AudioVideo ;Audio;', 'AudioVideo'],
    ['Categories=Single', 'Single'],
    ['Categories=;;', null],
    ['Type=Application', null],
  ];
  for (const [line, first] of categories) assert.equal(units.firstCategory(entry([line])), first, line);
});

test('the desktop file a launcher recorded in a process environment', () => {
  const env = (...vars) => Buffer.from(vars.map((v) => `${v}\0`).join(''));
  const file = 'GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/tone.desktop';
  const rows = [
    {
      what: 'file and pid of this process',
      environ: env('A=1', file, 'GIO_LAUNCHED_DESKTOP_FILE_PID=42'),
      pid: 42,
      want: '/usr/share/applications/tone.desktop',
    },
    {
      what: 'the pid of another process (inherited by a child)',
      environ: env(file, 'GIO_LAUNCHED_DESKTOP_FILE_PID=41'),
      pid: 42,
      want: null,
    },
    { what: 'no pid', environ: env(file), pid: 42, want: null },
    {
      what: 'a relative path',
      environ: env('GIO_LAUNCHED_DESKTOP_FILE=tone.desktop', 'GIO_LAUNCHED_DESKTOP_FILE_PID=42'),
      pid: 42,
      want: null,
    },
    {
      what: 'an empty path',
      environ: env('GIO_LAUNCHED_DESKTOP_FILE=', 'GIO_LAUNCHED_DESKTOP_FILE_PID=42'),
      pid: 42,
      want: null,
    },
    { what: 'a pid with more after it', environ: env(file, 'GIO_LAUNCHED_DESKTOP_FILE_PID=420'), pid: 42, want: null },
    {
      what: 'a name that only begins like it',
      environ: env('GIO_LAUNCHED_DESKTOP_FILEX=/x.desktop', 'GIO_LAUNCHED_DESKTOP_FILE_PID=42'),
      pid: 42,
      want: null,
    },
    {
      what: 'the last variable without its NUL',
      environ: Buffer.from(`${file}\0GIO_LAUNCHED_DESKTOP_FILE_PID=42`),
      pid: 42,
      want: '/usr/share/applications/tone.desktop',
    },
    { what: 'an empty environment', environ: Buffer.alloc(0), pid: 42, want: null },
  ];
  for (const row of rows) assert.equal(units.launchedDesktopFile(row.environ, row.pid), row.want, row.what);
});

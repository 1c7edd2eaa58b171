'use strict';
// Small helpers the examples share: usage, options and tables.

// Prints `usage` and exits when --help is given; otherwise answers the parsed arguments:
// { positional: [...], options: { name: value } } for --name value pairs.
function parseArguments(usage, argv = process.argv.slice(2)) {
  if (argv.includes('--help') || argv.includes('-h')) {
    console.log(usage);
    process.exit(0);
  }
  const positional = [];
  const options = {};
  for (let i = 0; i < argv.length; i++) {
    if (argv[i].startsWith('--')) options[argv[i].slice(2)] = argv[++i];
    else positional.push(argv[i]);
  }
  return { positional, options };
}

function fail(message) {
  console.error(message);
  process.exit(1);
}

// Prints rows under headings, each column as wide as its widest cell.
function printTable(headings, rows) {
  const widths = headings.map((h, c) => Math.max(h.length, ...rows.map((r) => r[c].length)));
  const line = (cells) =>
    cells
      .map((cell, c) => cell.padEnd(widths[c]))
      .join('  ')
      .trimEnd();
  console.log(line(headings));
  for (const row of rows) console.log(line(row));
  if (rows.length === 0) console.log('(none)');
}

module.exports = { parseArguments, fail, printTable };

// Parses URLs with Node's built-in URL class for the differential test.
// Input: one JSON object per line, {"input": string, "base": string|null}.
// Output: one JSON object per line, {"href": string} or {"failure": true}.
'use strict';

const readline = require('readline');

const lines = [];
const rl = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
rl.on('line', (line) => {
  const { input, base } = JSON.parse(line);
  let result;
  try {
    const url = base === null ? new URL(input) : new URL(input, base);
    result = { href: url.href };
  } catch {
    result = { failure: true };
  }
  lines.push(JSON.stringify(result));
});
rl.on('close', () => {
  process.stdout.write(lines.join('\n') + '\n');
});

// Times Node's `new URL` over the corpus of bench/url_bench.cpp.
// Input (stdin): JSON {"cases": [{"input": string, "base": string|null}], "seconds": number}.
// Output (stdout): JSON {"per_wall_second": number, "per_cpu_second": number, "parses": number}.
// CPU time is the process's (user + system), so it includes V8's helper threads.
'use strict';

let text = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => { text += chunk; });
process.stdin.on('end', () => {
  const { cases, seconds } = JSON.parse(text);
  let sink = 0;
  const round = () => {
    for (const c of cases) {
      try {
        const url = c.base === null ? new URL(c.input) : new URL(c.input, c.base);
        sink += url.href.length;
      } catch {
        sink += 1;
      }
    }
  };
  // Warm up the JIT, then count whole rounds for the given time.
  const warmUntil = process.hrtime.bigint() + 200_000_000n;
  while (process.hrtime.bigint() < warmUntil) round();
  const cpuStart = process.cpuUsage();
  const start = process.hrtime.bigint();
  const end = start + BigInt(Math.round(seconds * 1e9));
  let rounds = 0;
  let now = start;
  while (now < end) {
    round();
    ++rounds;
    now = process.hrtime.bigint();
  }
  const cpu = process.cpuUsage(cpuStart);
  const wall = Number(now - start) / 1e9;
  const cpuSeconds = (cpu.user + cpu.system) / 1e6;
  const parses = rounds * cases.length;
  const result = { per_wall_second: parses / wall, per_cpu_second: parses / cpuSeconds, parses, sink };
  process.stdout.write(JSON.stringify(result) + '\n');
});

'use strict';
// Events per second from post() on worker threads to the host's JavaScript callback, through the
// plug-in's one thread-safe function, checking that each thread's events arrive in order.
//   node bench/catchwell/post_bench.js [build folder] [events] [threads]
const path = require('node:path');

const build = process.argv[2] || path.join(__dirname, '../../build/release/catchwell');
const total = Number(process.argv[3] || 100000);
const threads = Number(process.argv[4] || 4);
const m = require(path.join(build, 'catchwell_stage.node'));

function run(label) {
  return new Promise((resolve) => {
    const next = new Array(threads).fill(0);
    let seen = 0;
    let disorder = 0;
    let start = 0;
    const done = () => {
      const seconds = Number(process.hrtime.bigint() - start) / 1e9;
      resolve({ label, seconds, rate: total / seconds, disorder });
    };
    current = (kind, id, x) => {
      if (x !== next[id]) disorder += 1;
      next[id] = x + 1;
      seen += 1;
      if (seen === total) done();
    };
    start = process.hrtime.bigint();
    m.stage.benchPost(total / threads, threads);
  });
}

let current = () => {};
m.init((...args) => current(...args));

// The plug-in's channel never keeps the event loop alive; the bench does.
const keepAlive = setInterval(() => {}, 1000);

(async () => {
  const results = [];
  for (let i = 0; i < 5; i += 1) results.push(await run(`run ${i + 1}`));
  for (const r of results) {
    console.log(`${r.label}: ${total} events from ${threads} threads in ${(r.seconds * 1000).toFixed(1)} ms, ` +
      `${Math.round(r.rate)} events/s, ${r.disorder} out of order`);
  }
  const rates = results.map((r) => r.rate).sort((a, b) => a - b);
  console.log(`median: ${Math.round(rates[2])} events/s`);
  clearInterval(keepAlive);
  process.exit(results.some((r) => r.disorder > 0) ? 1 : 0);
})();

'use strict';
// The production plug-in as the host loads it.
const test = require('node:test');
const assert = require('node:assert');
const { load } = require('./helpers');

test('exports exactly init, attach and detach, not enumerable', () => {
  const m = load('catchwell.node');
  assert.deepStrictEqual(Object.getOwnPropertyNames(m).sort(), ['attach', 'detach', 'init']);
  assert.deepStrictEqual(Object.keys(m), []);
  for (const name of ['init', 'attach', 'detach']) {
    const d = Object.getOwnPropertyDescriptor(m, name);
    assert.strictEqual(typeof d.value, 'function');
    assert.deepStrictEqual([d.writable, d.enumerable, d.configurable], [false, false, false]);
  }
});

test('init without a callback throws, then works; attach answers "" before it', () => {
  const m = load('catchwell.node');
  assert.strictEqual(m.attach(Buffer.alloc(8), 1), '');
  assert.throws(() => m.init(42), (e) => e instanceof Error && e.message === 'catchwell: no callback' && e.code === undefined);
  assert.throws(() => m.init(), { message: 'catchwell: no callback' });
  assert.strictEqual(m.init(() => {}), undefined);
  assert.strictEqual(m.init(42), undefined, 'a later init changes nothing');
  assert.strictEqual(m.attach(Buffer.alloc(8), 1), '', 'no live view at address 0');
  assert.strictEqual(m.detach('x'), undefined);
});

test('a script that only calls init exits by itself', () => {
  const { spawnSync } = require('node:child_process');
  const r = spawnSync(process.execPath, [require('node:path').join(__dirname, 'exit_alone.js'), 'catchwell.node'],
    { timeout: 10000, env: process.env });
  assert.strictEqual(r.status, 0, String(r.stderr));
});

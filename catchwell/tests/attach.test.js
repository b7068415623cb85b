'use strict';
// Attaching windows, the drag position and drags that stay with the page.
const test = require('node:test');
const assert = require('node:assert');
const { load, Events, freshTmp, unique, page, promisedUrl, receiverType } = require('./helpers');

const m = load('catchwell_stage.node');
const { stage } = m;
const events = new Events();
const selectors = ['draggingEntered:', 'draggingUpdated:', 'draggingExited:', 'prepareForDragOperation:',
  'performDragOperation:', 'concludeDragOperation:'];

// A drag pasteboard that carries one file promise of an mp3 (no file written).
function promiseBoard() {
  const pb = stage.pasteboard(unique('drag'));
  stage.addReceiver(pb, ['public.mp3'], [{ name: 'a.mp3', act: 'nothing' }]);
  return pb;
}

test('attach answers "" before init and for every argument it cannot use', () => {
  const p = page(stage, { cls: unique('PageView') });
  assert.strictEqual(m.attach(p.address, 1), '', 'before init');
  m.init(events.callback);
  const cases = [
    ['no arguments', []],
    ['one argument', [p.address]],
    ['a 7-byte Buffer', [p.address.subarray(0, 7), 1]],
    ['not a Buffer', [[...p.address], 1]],
    ['a string', [p.address.toString('latin1'), 1]],
    ['a non-number id', [p.address, '1']],
    ['an unknown address', [Buffer.from('0800000000000000', 'hex'), 1]],
  ];
  for (const [name, args] of cases) assert.strictEqual(m.attach(...args), '', name);

  const bare = unique('Bare');
  const q = page(stage, { cls: bare, types: [] });
  assert.strictEqual(m.attach(q.address, 2), '', 'no view of the window has registered types');
  const orphan = stage.view(bare, { width: 10, height: 10, types: ['public.file-url'] });
  assert.strictEqual(m.attach(stage.address(orphan), 2), '', 'a view without a window');
  assert.deepStrictEqual(events.list, []);
});

test('a second window of the class answers its name; every message reaches the page once', () => {
  m.init(events.callback);
  const cls = unique('WebPage');
  const one = page(stage, { cls });
  const two = page(stage, { cls, label: null });
  assert.strictEqual(m.attach(one.address, 1), cls);
  assert.strictEqual(m.attach(two.address, 2), cls);
  assert.deepStrictEqual(stage.registeredTypes(one.view),
    ['public.file-url', receiverType, 'com.apple.pasteboard.promised-file-content-type', promisedUrl,
      'com.apple.tv.metadata']);
  const plain = stage.pasteboard(unique('plain'));
  stage.addItem(plain, { 'public.file-url': 'file:///tmp/a.mp3' });
  for (const sel of selectors) stage.send(two.view, sel, plain, 10, 10);
  assert.deepStrictEqual(stage.log(), selectors.map((s) => `${cls} ${s}`));
  assert.strictEqual(stage.send(two.view, 'draggingEntered:', plain, 1, 1), 16, "the page's answer");
  stage.log();
});

test('the drag view is found breadth first, a WebContentsView preferred', () => {
  m.init(events.callback);
  const win = stage.window();
  const root = unique('Root');
  const early = unique('Early');
  const web = unique('WebContentsViewHost');
  for (const c of [root, early, web]) stage.defineClass(c, null, c);
  const rootView = stage.view(root, { types: [] });
  const earlyView = stage.view(early, { types: ['public.file-url'] });
  const holder = stage.view(root, { types: [] });
  const webView = stage.view(web, { types: ['public.utf8-plain-text'] });
  stage.addSubview(holder, webView);
  stage.addSubview(rootView, earlyView);
  stage.addSubview(rootView, holder);
  stage.setContentView(win, rootView);
  assert.strictEqual(m.attach(stage.address(earlyView), 3), web);

  const win2 = stage.window();
  const rootView2 = stage.view(root, { types: [] });
  const earlyView2 = stage.view(early, { types: ['public.file-url'] });
  stage.addSubview(rootView2, earlyView2);
  stage.setContentView(win2, rootView2);
  assert.strictEqual(m.attach(stage.address(rootView2), 4), early, 'the first with types');
});

test('a taken drag reports its position and leaving; a flipped view measures from the top', async () => {
  m.init(events.callback);
  freshTmp();
  const flat = page(stage, { cls: unique('Flat'), width: 200, height: 100 });
  const flipped = page(stage, { cls: unique('Flipped'), width: 200, height: 100, flipped: true });
  assert.notStrictEqual(m.attach(flat.address, 7), '');
  assert.notStrictEqual(m.attach(flipped.address, 8), '');
  const pb = promiseBoard();
  assert.strictEqual(stage.send(flat.view, 'draggingEntered:', pb, 50, 25), 1, 'copy');
  assert.strictEqual(stage.send(flat.view, 'draggingUpdated:', pb, 100, 50), 1);
  stage.send(flat.view, 'draggingExited:', pb, 100, 50);
  stage.send(flipped.view, 'draggingEntered:', pb, 50, 25);
  assert.deepStrictEqual(await events.take(4), [
    [1, 7, 0.25, 0.75, null],
    [1, 7, 0.5, 0.5, null],
    [2, 7, 0, 0, null],
    [1, 8, 0.25, 0.25, null],
  ]);
  assert.strictEqual(stage.send(flat.view, 'prepareForDragOperation:', pb, 1, 1), 1);
  stage.send(flat.view, 'concludeDragOperation:', pb, 1, 1);
  assert.deepStrictEqual(stage.log(), [], 'a taken drag never reaches the page');
});

test('a zero-sized view gives position 0 (1 when not flipped)', async () => {
  m.init(events.callback);
  const p = page(stage, { cls: unique('Empty'), width: 0, height: 0, flipped: true });
  m.attach(p.address, 9);
  stage.send(p.view, 'draggingEntered:', promiseBoard(), 30, 30);
  assert.deepStrictEqual(await events.take(1), [[1, 9, 0, 0, null]]);
});

test('drags that are not taken go to the page', async () => {
  m.init(events.callback);
  const cls = unique('Page');
  const p = page(stage, { cls });
  const detached = page(stage, { cls, label: null });
  const never = page(stage, { cls, label: null });
  m.attach(p.address, 11);
  m.attach(detached.address, 12);
  m.detach(12);

  const mixed = promiseBoard();
  stage.addItem(mixed, { 'public.file-url': 'file:///tmp/x.mp3' });
  const nothing = stage.pasteboard(unique('text'));
  stage.addItem(nothing, { 'public.utf8-plain-text': 'hello' });
  const cases = [
    ['plain file URLs with promises', p.view, mixed],
    ['no promise at all', p.view, nothing],
    ['a detached window', detached.view, promiseBoard()],
    ['a window never attached', never.view, promiseBoard()],
  ];
  for (const [name, view, pb] of cases) {
    for (const sel of selectors) stage.send(view, sel, pb, 5, 5);
    assert.deepStrictEqual(stage.log(), selectors.map((s) => `${cls} ${s}`), name);
  }
  assert.strictEqual(stage.send(p.view, 'performDragOperation:', mixed, 5, 5), 0, "the page's own answer");
  stage.log();
  assert.deepStrictEqual(await events.settle(), []);
});

test('a window attached again with a new id reports under the new id; a closed window is forgotten', async () => {
  m.init(events.callback);
  const cls = unique('Again');
  const p = page(stage, { cls });
  m.attach(p.address, 21);
  m.attach(p.address, 22);
  stage.send(p.view, 'draggingEntered:', promiseBoard(), 0, 0);
  assert.deepStrictEqual((await events.take(1))[0].slice(0, 2), [1, 22]);
  stage.closeWindow(p.win);
  stage.send(p.view, 'draggingEntered:', promiseBoard(), 0, 0);
  assert.deepStrictEqual(stage.log(), [`${cls} draggingEntered:`], 'the window is gone');
});

test('two classes and a subclass each reach their own page methods', () => {
  m.init(events.callback);
  const a = unique('ClassA');
  const b = unique('ClassB');
  const sub = unique('SubOfA');
  const pa = page(stage, { cls: a });
  const pb = page(stage, { cls: b });
  stage.defineClass(sub, a, null);
  const ps = page(stage, { cls: sub, label: null });
  assert.strictEqual(m.attach(pa.address, 1), a);
  assert.strictEqual(m.attach(pb.address, 2), b);
  assert.strictEqual(m.attach(ps.address, 3), sub);
  const plain = stage.pasteboard(unique('plain'));
  stage.addItem(plain, { 'public.file-url': 'file:///tmp/a.mp3' });
  for (const [view, label] of [[pa.view, a], [pb.view, b], [ps.view, a]]) {
    for (const sel of selectors) stage.send(view, sel, plain, 1, 1);
    assert.deepStrictEqual(stage.log(), selectors.map((s) => `${label} ${s}`));
  }
});

test('a second init is ignored: events keep going to the first callback', async () => {
  m.init(events.callback);
  const other = [];
  m.init((...a) => other.push(a));
  const p = page(stage, { cls: unique('Second') });
  m.attach(p.address, 31);
  stage.send(p.view, 'draggingEntered:', promiseBoard(), 0, 0);
  assert.strictEqual((await events.take(1))[0][1], 31);
  assert.deepStrictEqual(other, []);
});

'use strict';
// Drops of file promises: the drop folder, the receivers and every way they fail.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { startedStage, freshTmp, unique, page, uuidFolder, music } = require('./helpers');

const { m, stage, events } = startedStage();

function attached(id) {
  const p = page(stage, { cls: unique('Drop') });
  assert.notStrictEqual(m.attach(p.address, id), '');
  return p;
}

function drop(p, pb) {
  assert.strictEqual(stage.send(p.view, 'performDragOperation:', pb, 50, 25), 1);
}

function folders(tmp) {
  const base = path.join(tmp, 'skiv-promised');
  return fs.existsSync(base) ? fs.readdirSync(base) : [];
}

test('a promise drop of two names: one folder, two files', async () => {
  const tmp = freshTmp();
  const p = attached(1);
  const pb = stage.pasteboard(unique('drag'));
  stage.addReceiver(pb, ['public.mp3', 'public.aiff-audio'], [
    { name: 'one.mp3', contents: 'abc', delayMs: 20 },
    { name: 'two.aiff', contents: 'defg' },
  ]);
  drop(p, pb);
  const [start, ...files] = await events.take(3);
  assert.deepStrictEqual(start, [3, 1, 0.25, 0.75, '2 public.mp3,public.aiff-audio']);
  const paths = files.map((e) => { assert.deepStrictEqual(e.slice(0, 4), [4, 1, 0.25, 0.75]); return e[4]; }).sort();
  const dir = path.dirname(paths[0]);
  assert.deepStrictEqual(paths, [path.join(dir, 'one.mp3'), path.join(dir, 'two.aiff')]);
  assert.strictEqual(path.dirname(dir), path.join(tmp, 'skiv-promised'));
  assert.match(path.basename(dir), uuidFolder);
  assert.strictEqual(fs.statSync(dir).mode & 0o777, 0o700);
  assert.strictEqual(fs.readFileSync(paths[0], 'utf8'), 'abc');
});

test('a receiver with no names counts 1; no receivers give "0 " and no folder', async () => {
  const tmp = freshTmp();
  const p = attached(2);
  const pb = stage.pasteboard(unique('drag'));
  stage.addReceiver(pb, ['public.mp3'], []);
  stage.addReceiver(pb, ['public.jpeg'], [{ name: 'x.jpg', act: 'fail', error: 'no disk' }]);
  drop(p, pb);
  assert.deepStrictEqual(await events.take(2), [
    [3, 2, 0.25, 0.75, '2 public.mp3,public.jpeg'],
    [5, 2, 0.25, 0.75, 'no disk'],
  ]);

  fs.rmSync(path.join(tmp, 'skiv-promised'), { recursive: true });
  const raising = stage.pasteboard(unique('drag'));
  stage.addReceiver(raising, ['public.mp3'], [{ name: 'a.mp3' }]);
  stage.raiseOnReceivers(raising, 'cannot read');
  drop(p, raising);
  assert.deepStrictEqual(await events.take(2), [
    [3, 2, 0.25, 0.75, '0 '],
    [5, 2, 0.25, 0.75, 'the drag carried no file'],
  ]);
  assert.deepStrictEqual(folders(tmp), []);
});

test('a failed file without a description never came', async () => {
  freshTmp();
  const p = attached(3);
  const pb = stage.pasteboard(unique('drag'));
  stage.addReceiver(pb, ['public.mp3'], [{ name: 'a.mp3', act: 'fail' }]);
  drop(p, pb);
  assert.deepStrictEqual((await events.take(2))[1], [5, 3, 0.25, 0.75, 'the file never came']);
});

test('names that leave the folder are never used', async () => {
  const tmp = freshTmp();
  const p = attached(4);
  const pb = stage.pasteboard(unique('drag'));
  stage.addReceiver(pb, ['public.mp3'], [{ name: '../escape.mp3', contents: 'x' }]);
  stage.addReceiver(pb, ['public.mp3'], [{ name: '..', contents: 'x' }]);
  stage.addReceiver(pb, ['public.mp3'], [{ name: 'fine.mp3', contents: 'y' }]);
  drop(p, pb);
  const got = await events.take(4);
  assert.deepStrictEqual(got[0], [3, 4, 0.25, 0.75, '3 public.mp3,public.mp3,public.mp3']);
  const texts = got.slice(1).map((e) => `${e[0]} ${path.basename(e[4])}`).sort();
  assert.deepStrictEqual(texts, ['4 fine.mp3', '5 the file could not be received', '5 the file could not be received']);
  assert.ok(!fs.existsSync(path.join(tmp, 'skiv-promised', 'escape.mp3')));
  assert.deepStrictEqual(fs.readdirSync(tmp), ['skiv-promised']);
});

test('an unsafe name is refused alone: the rest of its receiver arrives, no empty folder stays', async () => {
  const tmp = freshTmp();
  const p = attached(9);
  const mixed = stage.pasteboard(unique('drag'));
  stage.addReceiver(mixed, ['public.mp3'], [{ name: 'ok.mp3', contents: 'abc' }, { name: '../x', contents: 'x' }]);
  drop(p, mixed);
  const got = await events.take(3);
  assert.deepStrictEqual(got[0], [3, 9, 0.25, 0.75, '2 public.mp3']);
  const byKind = got.slice(1).sort((a, b) => a[0] - b[0]);
  assert.deepStrictEqual(byKind[1], [5, 9, 0.25, 0.75, 'the file could not be received']);
  assert.strictEqual(byKind[0][0], 4);
  assert.strictEqual(path.basename(byKind[0][4]), 'ok.mp3');
  assert.strictEqual(fs.readFileSync(byKind[0][4], 'utf8'), 'abc');
  assert.deepStrictEqual(fs.readdirSync(path.dirname(byKind[0][4])), ['ok.mp3']);
  assert.ok(!fs.existsSync(path.join(tmp, 'skiv-promised', 'x')));

  const unsafe = stage.pasteboard(unique('drag'));
  stage.addReceiver(unsafe, ['public.mp3'], [{ name: '../y', contents: 'y' }, { name: '..', contents: 'y' }]);
  drop(p, unsafe);
  assert.deepStrictEqual(await events.take(3), [
    [3, 9, 0.25, 0.75, '2 public.mp3'],
    [5, 9, 0.25, 0.75, 'the file could not be received'],
    [5, 9, 0.25, 0.75, 'the file could not be received'],
  ]);
  assert.deepStrictEqual(folders(tmp), [path.basename(path.dirname(byKind[0][4]))], 'only the mixed drop\'s folder');
  assert.ok(!fs.existsSync(path.join(tmp, 'skiv-promised', 'y')));
});

test('a link planted by the promising application is never reported', async () => {
  freshTmp();
  const p = attached(5);
  const pb = stage.pasteboard(unique('drag'));
  stage.addReceiver(pb, ['public.mp3'], [{ name: 'a.mp3', act: 'symlink', contents: '/etc/passwd' }]);
  drop(p, pb);
  assert.deepStrictEqual((await events.take(2))[1], [5, 5, 0.25, 0.75, 'the file never came']);
});

test('a prepared "skiv-promised" that is a link or not ours is not used', async () => {
  const p = attached(6);
  const pb = stage.pasteboard(unique('drag'));
  stage.addReceiver(pb, ['public.mp3'], [{ name: 'a.mp3' }]);

  const tmp = freshTmp();
  const elsewhere = fs.mkdtempSync(path.join(tmp, 'elsewhere-'));
  fs.symlinkSync(elsewhere, path.join(tmp, 'skiv-promised'));
  drop(p, pb);
  assert.deepStrictEqual((await events.take(2))[1], [5, 6, 0.25, 0.75, 'no folder to receive it in']);
  assert.deepStrictEqual(fs.readdirSync(elsewhere), []);

  const tmp2 = freshTmp();
  fs.mkdirSync(path.join(tmp2, 'skiv-promised'), { mode: 0o700 });
  if (process.getuid() === 0) {
    fs.chownSync(path.join(tmp2, 'skiv-promised'), 12345, 12345);
    drop(p, pb);
    assert.deepStrictEqual((await events.take(2))[1], [5, 6, 0.25, 0.75, 'no folder to receive it in']);
    assert.deepStrictEqual(fs.readdirSync(path.join(tmp2, 'skiv-promised')), []);
  }

  const tmp3 = freshTmp();
  fs.writeFileSync(path.join(tmp3, 'skiv-promised'), 'a file');
  drop(p, pb);
  assert.deepStrictEqual((await events.take(2))[1], [5, 6, 0.25, 0.75, 'no folder to receive it in']);
});

test('a receiver that raises on start: the folder stays once another has started', async () => {
  const tmp = freshTmp();
  const p = attached(7);
  const later = stage.pasteboard(unique('drag'));
  stage.addReceiver(later, ['public.mp3'], [{ name: 'a.mp3', contents: 'abc', delayMs: 30 }]);
  stage.addReceiver(later, ['public.mp3'], [{ name: 'b.mp3' }], 'the keeper went away');
  drop(p, later);
  const got = await events.take(3);
  assert.deepStrictEqual(got[1], [5, 7, 0.25, 0.75, 'the keeper went away']);
  assert.strictEqual(got[2][0], 4);
  assert.ok(fs.existsSync(got[2][4]), 'the started receiver still delivers into the kept folder');

  const first = stage.pasteboard(unique('drag'));
  stage.addReceiver(first, ['public.mp3'], [{ name: 'c.mp3' }], '');
  drop(p, first);
  assert.deepStrictEqual((await events.take(2))[1], [5, 7, 0.25, 0.75, 'the file could not be received']);
  assert.deepStrictEqual(folders(tmp).length, 1, 'only the first drop\'s folder is left');
});

test('a Music list without a promise', async () => {
  const tmp = freshTmp();
  const p = attached(8);
  const pb = stage.pasteboard(unique('drag'));
  stage.addItem(pb, { [music]: '<plist/>' });
  drop(p, pb);
  assert.deepStrictEqual(await events.take(3), [
    [3, 8, 0.25, 0.75, '1 com.apple.tv.metadata'],
    [6, 8, 0.25, 0.75, "Music's list with no promise: a track in the cloud only"],
    [5, 8, 0.25, 0.75, 'in the cloud: download it in Music first'],
  ]);
  assert.deepStrictEqual(folders(tmp), []);
});

test('promised files of one name in one drop: each its own path and its own bytes', async () => {
  freshTmp();
  const p = attached(10);
  const pb = stage.pasteboard(unique('drag'));
  stage.addReceiver(pb, ['public.mp3'], [{ name: 'same.mp3', contents: 'first' }]);
  stage.addReceiver(pb, ['public.mp3'], [{ name: 'same.mp3', contents: 'second' }]);
  stage.addReceiver(pb, ['public.mp3'], [{ name: 'same.mp3', contents: 'third' },
    { name: 'noext', contents: 'a' }, { name: 'noext', contents: 'b' }]);
  drop(p, pb);
  const [start, ...files] = await events.take(6);
  assert.deepStrictEqual(start, [3, 10, 0.25, 0.75, '5 public.mp3,public.mp3,public.mp3']);
  assert.deepStrictEqual(files.map((e) => e[0]), [4, 4, 4, 4, 4]);
  // Which receiver's file gets the plain name depends on which worker writes first.
  const names = files.map((e) => path.basename(e[4])).sort();
  assert.deepStrictEqual(names, ['noext', 'noext 2', 'same 2.mp3', 'same 3.mp3', 'same.mp3']);
  const bytes = files.map((e) => fs.readFileSync(e[4], 'utf8')).sort();
  assert.deepStrictEqual(bytes, ['a', 'b', 'first', 'second', 'third']);
  const dir = path.dirname(files[0][4]);
  assert.deepStrictEqual(fs.readdirSync(dir).sort(), names);
});

test('a path handed to two readers of one drop is reported once', async () => {
  const tmp = freshTmp();
  const p = attached(11);
  const pb = stage.pasteboard(unique('drag'));
  // An application that answers without writing: the file the test puts there stands for both.
  stage.addReceiver(pb, ['public.mp3'], [{ name: 'same.mp3', act: 'nothing', delayMs: 200 }]);
  stage.addReceiver(pb, ['public.mp3'], [{ name: 'same.mp3', act: 'nothing', delayMs: 200 }]);
  drop(p, pb);
  const [folder] = folders(tmp);
  const file = path.join(tmp, 'skiv-promised', folder, 'same.mp3');
  fs.writeFileSync(file, 'one file');
  const got = await events.take(3);
  assert.deepStrictEqual(got[0], [3, 11, 0.25, 0.75, '2 public.mp3,public.mp3']);
  assert.deepStrictEqual(got.slice(1).sort((a, b) => a[0] - b[0]), [
    [4, 11, 0.25, 0.75, file],
    [5, 11, 0.25, 0.75, 'the file never came'],
  ]);
});

'use strict';
// Old-style promised URLs and Music lists, finished on the legacy queue.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { startedStage, freshTmp, unique, page, promisedUrl, music, fileUrl, musicList } = require('./helpers');

const { m, stage, events } = startedStage();

const p = page(stage, { cls: unique('Legacy') });
assert.notStrictEqual(m.attach(p.address, 40), '');

// A drag pasteboard named name with one old-style promised item (plus more items).
function oldStyle(name, items = [{ [promisedUrl]: '' }]) {
  const pb = stage.pasteboard(name);
  for (const item of items) stage.addItem(pb, item);
  return pb;
}

function drop(pb) {
  assert.strictEqual(stage.send(p.view, 'performDragOperation:', pb, 50, 25), 1);
}

const at = [40, 0.25, 0.75];

test('the Carbon pass: the promising application writes into the folder, reported once settled', async () => {
  const tmp = freshTmp();
  const name = unique('carbon');
  stage.carbon(name, { items: [{ promised: { name: 'track one.m4a', contents: 'sound' } },
    { promised: { name: 'silent.m4a', contents: '' } }] });
  drop(oldStyle(name));
  const got = await events.take(4);
  assert.deepStrictEqual(got[0], [3, ...at, `1 ${promisedUrl}`]);
  assert.strictEqual(got[1][0], 6);
  assert.match(got[1][4], new RegExp(`^pasteboard ${name}: 2 item\\(s\\), 2 promised url\\(s\\) in \\d+ ms$`));
  const folder = fs.readdirSync(path.join(tmp, 'skiv-promised'))[0];
  const dir = path.join(tmp, 'skiv-promised', folder);
  assert.deepStrictEqual(got[2], [4, ...at, path.join(dir, 'track one.m4a')]);
  assert.deepStrictEqual(got[3], [5, ...at, 'the file never came'], 'its size stays 0');
});

test('nothing found: the first line, AppKit notes, Carbon flavors and names, and no folder left', async () => {
  const tmp = freshTmp();
  const name = unique('empty');
  stage.carbon(name, { items: [{ flavorStatus: -25133, flavors: { 'public.data': 'x', 'dyn.abc': 'y' } }] });
  const pb = oldStyle(name, [
    { [promisedUrl]: 'not a url', NSPromiseContentsPboardType: 'contents of the promise' },
    { [promisedUrl]: Buffer.from([0xff, 0xfe]) },
  ]);
  stage.addItem(pb, { [promisedUrl]: 'file:///tmp/x', NSPromiseContentsPboardType: 'y' },
    [promisedUrl, 'NSPromiseContentsPboardType']);
  stage.promisedNames(pb, [['a.mp3', 'abc']], 'no names today');
  drop(pb);
  const got = await events.take(3);
  assert.deepStrictEqual(got[0], [3, ...at, `3 ${promisedUrl}`]);
  assert.match(got[1][4], new RegExp(`^pasteboard ${name}: create 0, 1 item\\(s\\), last -25133, \\d+ ms; ` +
    `item types \\[${promisedUrl},NSPromiseContentsPboardType\\] url-data 9 not a url contents 23 contents of the promise` +
    ` \\| item types \\[${promisedUrl}\\] url-data 2 - contents 0 -` +
    ` \\| item types \\[${promisedUrl},NSPromiseContentsPboardType\\] url-data 0 - contents 0 -` +
    ' \\| carbon flavors \\[public.data,dyn.abc\\]; AppKit names: 0$'), 'raised reads count as no data');
  assert.deepStrictEqual(got[2], [5, ...at, 'the drag carried no file']);
  assert.deepStrictEqual(fs.readdirSync(path.join(tmp, 'skiv-promised')), []);
});

test('the AppKit item pass finds a file outside the folder and copies it in', async () => {
  const tmp = freshTmp();
  const source = path.join(tmp, 'song.mp3');
  fs.writeFileSync(source, 'sound');
  const name = unique('appkit');
  stage.carbon(name, { createStatus: -4960 });
  drop(oldStyle(name, [{ [promisedUrl]: fileUrl(source) }]));
  const got = await events.take(3);
  assert.match(got[1][4], new RegExp(`^pasteboard ${name}: create -4960, 0 item\\(s\\), last 0, \\d+ ms; AppKit item: ` +
    `item types \\[${promisedUrl}\\] url-data ${fileUrl(source).length} file://.*song.mp3 contents 0 -$`));
  assert.strictEqual(got[2][0], 4);
  assert.strictEqual(path.basename(got[2][4]), 'song.mp3');
  assert.notStrictEqual(got[2][4], source);
  assert.strictEqual(fs.readFileSync(got[2][4], 'utf8'), 'sound');
  assert.strictEqual(fs.statSync(got[2][4]).mode & 0o777, 0o600);
});

test('a Music list with tracks on disk: copied into the folder, duplicates beside each other', async () => {
  const tmp = freshTmp();
  for (const d of ['a', 'b']) fs.mkdirSync(path.join(tmp, d));
  const first = path.join(tmp, 'a', 'Track.m4a');
  const second = path.join(tmp, 'b', 'Track.m4a');
  fs.writeFileSync(first, 'first');
  fs.writeFileSync(second, 'second');
  const name = unique('music');
  drop(oldStyle(name, [{ [promisedUrl]: '', [music]: musicList([fileUrl(first), fileUrl(second)]) }]));
  const got = await events.take(4);
  assert.match(got[1][4], new RegExp(`^Music's list: 2 track\\(s\\), 2 on this Mac, 0 in the cloud only; pasteboard ${name}: create 0, 0 item\\(s\\), last 0, \\d+ ms; item types .*$`));
  assert.deepStrictEqual(got.slice(2).map((e) => [e[0], path.basename(e[4])]), [[4, 'Track.m4a'], [4, 'Track 2.m4a']]);
  assert.strictEqual(fs.readFileSync(got[3][4], 'utf8'), 'second');
  assert.strictEqual(path.dirname(got[2][4]), path.dirname(got[3][4]));
});

test('a cloud-only list waits for a file in the folder, ignoring names that begin with "."', async () => {
  const tmp = freshTmp();
  const name = unique('cloud');
  drop(oldStyle(name, [{ [promisedUrl]: '', [music]: musicList([null, 'file:///nowhere/x.m4a']) }]));
  const got = await events.take(2);
  assert.match(got[1][4], /^Music's list: 2 track\(s\), 0 on this Mac, 2 in the cloud only; .* \(CLOUD\)$/);
  const dir = path.join(tmp, 'skiv-promised', fs.readdirSync(path.join(tmp, 'skiv-promised'))[0]);
  fs.writeFileSync(path.join(dir, '.partial'), 'x');
  assert.deepStrictEqual(await events.take(1), [[5, ...at, 'in the cloud: download it in Music first']]);
  assert.ok(!fs.existsSync(dir), 'the folder is removed');

  // A track that Music writes into the folder in time is reported.
  const tmp2 = freshTmp();
  stage.carbon(name, { createStatus: -1 });
  drop(oldStyle(name, [{ [promisedUrl]: '', [music]: musicList([null]) }]));
  await events.take(2);
  const dir2 = path.join(tmp2, 'skiv-promised', fs.readdirSync(path.join(tmp2, 'skiv-promised'))[0]);
  fs.writeFileSync(path.join(dir2, 'song.m4a'), 'sound');
  assert.deepStrictEqual(await events.take(1), [[4, ...at, path.join(dir2, 'song.m4a')]]);
});

test('AppKit names: unsafe names are refused, the rest reported', async () => {
  freshTmp();
  const name = unique('names');
  const pb = oldStyle(name);
  stage.promisedNames(pb, [['ok.mp3', 'abc'], ['../up.mp3', 'x']]);
  drop(pb);
  const got = await events.take(4);
  assert.match(got[1][4], /; AppKit names: 2$/);
  assert.deepStrictEqual(got[2], [5, ...at, 'the file could not be copied']);
  assert.deepStrictEqual([got[3][0], path.basename(got[3][4])], [4, 'ok.mp3']);
});

test('two old-style drops are finished in order', async () => {
  const tmp = freshTmp();
  const slow = path.join(tmp, 'slow.mp3');
  fs.writeFileSync(slow, '');  // stays 0 bytes: the first job runs its 1200 polls
  const quick = path.join(tmp, 'quick.mp3');
  fs.writeFileSync(quick, 'abc');
  drop(oldStyle(unique('first'), [{ [promisedUrl]: fileUrl(slow) }]));
  drop(oldStyle(unique('second'), [{ [promisedUrl]: fileUrl(quick) }]));
  const got = await events.take(6);
  assert.deepStrictEqual(got.map((e) => e[0]), [3, 6, 3, 6, 5, 4]);
  assert.strictEqual(got[4][4], 'the file never came');
  assert.strictEqual(path.basename(got[5][4]), 'quick.mp3');
});

test('old-style promises of one name: each written beside the other and reported once', async () => {
  const cases = [
    {
      what: 'the Carbon pass',
      pasteboard(name) {
        stage.carbon(name, { items: [{ promised: { name: 'same.m4a', contents: 'first' } },
          { promised: { name: 'same.m4a', contents: 'second' } }] });
        return oldStyle(name);
      },
    },
    {
      what: 'AppKit names',
      pasteboard(name) {
        const pb = oldStyle(name);
        stage.promisedNames(pb, [['same.m4a', 'first'], ['same.m4a', 'second']]);
        return pb;
      },
    },
  ];
  for (const c of cases) {
    freshTmp();
    drop(c.pasteboard(unique('same')));
    const got = await events.take(4);
    assert.deepStrictEqual(got.slice(2).map((e) => e[0]), [4, 4], c.what);
    assert.deepStrictEqual(got.slice(2).map((e) => [path.basename(e[4]), fs.readFileSync(e[4], 'utf8')]),
      [['same.m4a', 'first'], ['same 2.m4a', 'second']], c.what);
  }
});

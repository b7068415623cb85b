'use strict';
// Shared pieces of the plug-in's node tests: loading a build, collecting events, a private
// temporary directory for the drop folders, and pages (a window with a web view) on the stage.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const build = process.env.CATCHWELL_BUILD || path.join(__dirname, '../../build/release/catchwell');
const baseTmp = os.tmpdir();

function load(name) {
  return require(path.join(build, name));
}

// Events as the callback receives them, taken in order by tests.
class Events {
  constructor() {
    this.list = [];
    this.waiter = null;
    this.callback = (...args) => {
      this.list.push(args);
      if (this.waiter && this.list.length >= this.waiter.n) {
        const w = this.waiter;
        this.waiter = null;
        w.resolve();
      }
    };
  }

  // The next n events, in arrival order; fails after ms.
  async take(n, ms = 10000) {
    if (this.list.length < n) {
      await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`waited for ${n} events, have ${JSON.stringify(this.list)}`)), ms);
        this.waiter = { n, resolve: () => { clearTimeout(timer); resolve(); } };
      });
    }
    return this.list.splice(0, n);
  }

  // Waits a little and answers every event that came.
  async settle(ms = 100) {
    await new Promise((r) => setTimeout(r, ms));
    return this.list.splice(0);
  }
}

// A fresh TMPDIR for this process: the drop folders go there. Removed when the process ends.
const made = [];
process.on('exit', () => {
  for (const dir of made) fs.rmSync(dir, { recursive: true, force: true });
});
function freshTmp() {
  const dir = fs.mkdtempSync(path.join(baseTmp, 'catchwell-'));
  made.push(dir);
  process.env.TMPDIR = dir;
  return dir;
}

let counter = 0;
function unique(prefix) {
  counter += 1;
  return `${prefix}${process.pid}_${counter}`;
}

// A window whose content view is one view of class cls (defined here with the page's drag
// methods logging under label, unless it exists already).
function page(stage, { cls, label = cls, superName = null, width = 200, height = 100, flipped = false,
  types = ['public.file-url'] } = {}) {
  if (label !== null) stage.defineClass(cls, superName, label);
  const win = stage.window();
  const view = stage.view(cls, { x: 0, y: 0, width, height, flipped, types });
  stage.setContentView(win, view);
  return { win, view, address: stage.address(view) };
}

const uuidFolder = /^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$/;
const promisedUrl = 'com.apple.pasteboard.promised-file-url';
const music = 'com.apple.tv.metadata';
const receiverType = 'com.apple.NSFilePromiseItemMetaData';

function fileUrl(p) {
  return 'file://' + p.split('/').map(encodeURIComponent).join('/');
}

// A Music description (XML property list) of tracks at these locations (null: no location).
function musicList(locations) {
  const tracks = locations.map((loc, i) => `<key>${i + 1}</key><dict><key>Name</key><string>t${i}</string>` +
    (loc === null ? '' : `<key>Location</key><string>${loc}</string>`) + '</dict>').join('');
  return '<?xml version="1.0" encoding="UTF-8"?><!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" ' +
    '"http://www.apple.com/DTDs/PropertyList-1.0.dtd"><plist version="1.0"><dict><key>Tracks</key><dict>' +
    tracks + '</dict></dict></plist>';
}

// The stage build, set up with an event collector and the module's sleeps shrunk 1000 times
// (1200 polls of a settling file take well under a second).
function startedStage() {
  const m = load('catchwell_stage.node');
  const events = new Events();
  m.init(events.callback);
  m.stage.scaleSleeps(0.001);
  return { m, stage: m.stage, events };
}

module.exports = { load, startedStage, Events, freshTmp, unique, page, uuidFolder, promisedUrl, music, receiverType, fileUrl, musicList };

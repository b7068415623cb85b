'use strict';
// A script that only calls init: the plug-in must not keep it alive.
const { load } = require('./helpers');
load(process.argv[2]).init(() => {});

// Folder Watch: watches one folder (the first argument, else the current
// folder) with fs.watch and hands every change to the window through the
// native functions the controller installed as `folderWatch`.
'use strict';
const fs = require('fs');
const path = require('path');

const folder = path.resolve(process.argv[2] || '.');

// fs.watch says "rename" for a name that appeared or went and "change" for
// new contents; which of the first it was, only the folder can tell now.
function kindOf(eventType, name) {
  if (eventType !== 'rename') return 'changed';
  return fs.existsSync(path.join(folder, name)) ? 'added' : 'removed';
}

function watch() {
  // Not persistent: the watcher alone does not keep the application from
  // quitting when its window closes.
  const watcher = fs.watch(folder, { persistent: false }, (eventType, filename) => {
    const name = filename == null ? '(unknown)' : String(filename);
    folderWatch.report(kindOf(eventType, name), name);
  });
  watcher.on('error', (e) => folderWatch.setStatus(`Stopped watching ${folder}: ${e.message}`));
  folderWatch.setStatus(`Watching ${folder}`);
}

try {
  watch();
} catch (e) {
  folderWatch.setStatus(`Cannot watch ${folder}: ${e.message}`);
}

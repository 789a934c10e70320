'use strict';
// A program on PATH, as the shell would find it, or null.
const fs = require('node:fs');
const path = require('node:path');

function which(program) {
    for (const dir of (process.env.PATH || '').split(path.delimiter)) {
        if (dir === '') continue;
        const candidate = path.join(dir, program);
        try {
            fs.accessSync(candidate, fs.constants.X_OK);
            if (fs.statSync(candidate).isFile()) return candidate;
        } catch { /* not here */ }
    }
    return null;
}

module.exports = { which };

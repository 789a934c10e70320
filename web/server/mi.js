'use strict';
// gdb's machine interface, output side: one line of MI output into a record.
//
//   [token] ^class,results        result record (the answer to a command)
//   [token] *class,results        exec async (running, stopped)
//   [token] =class,results        notify async (breakpoint-created, ...)
//   ~"text"  @"text"  &"text"     console, target and log streams
//   (gdb)                         the prompt
//
// Values are C strings, tuples {a=..} and lists [..]; a list of named results
// (stack=[frame={..},frame={..}]) keeps only the values, since its names repeat.

class MiSyntaxError extends Error {}

function parseLine(line) {
    if (line === '(gdb)' || line === '(gdb) ') return { kind: 'prompt' };
    const cursor = { s: line, i: 0 };
    const stream = { '~': 'console', '@': 'target', '&': 'log' }[line[0]];
    if (stream) {
        cursor.i = 1;
        const text = cString(cursor);
        end(cursor);
        return { kind: 'stream', stream, text };
    }
    let token = '';
    while (cursor.i < line.length && line[cursor.i] >= '0' && line[cursor.i] <= '9') token += line[cursor.i++];
    const kind = { '^': 'result', '*': 'exec', '+': 'status', '=': 'notify' }[line[cursor.i]];
    if (!kind) throw new MiSyntaxError(`not an MI record: ${line}`);
    cursor.i++;
    const cls = word(cursor);
    const results = {};
    while (cursor.i < line.length) {
        expect(cursor, ',');
        const [name, value] = result(cursor);
        results[name] = value;
    }
    return { kind, token: token === '' ? null : Number(token), class: cls, results };
}

function word(c) {
    const start = c.i;
    while (c.i < c.s.length && /[A-Za-z0-9_-]/.test(c.s[c.i])) c.i++;
    if (c.i === start) throw new MiSyntaxError(`a name expected at ${c.i} in: ${c.s}`);
    return c.s.slice(start, c.i);
}

function result(c) {
    const name = word(c);
    expect(c, '=');
    return [name, value(c)];
}

function value(c) {
    const ch = c.s[c.i];
    if (ch === '"') return cString(c);
    if (ch === '{') {
        c.i++;
        const tuple = {};
        if (c.s[c.i] === '}') { c.i++; return tuple; }
        for (;;) {
            const [name, v] = result(c);
            tuple[name] = v;
            if (c.s[c.i] === '}') { c.i++; return tuple; }
            expect(c, ',');
        }
    }
    if (ch === '[') {
        c.i++;
        const list = [];
        if (c.s[c.i] === ']') { c.i++; return list; }
        for (;;) {
            // An element is either a plain value or name=value.
            if (c.s[c.i] !== '"' && c.s[c.i] !== '{' && c.s[c.i] !== '[') list.push(result(c)[1]);
            else list.push(value(c));
            if (c.s[c.i] === ']') { c.i++; return list; }
            expect(c, ',');
        }
    }
    throw new MiSyntaxError(`a value expected at ${c.i} in: ${c.s}`);
}

// gdb writes non-printable bytes as octal escapes; the bytes are UTF-8.
function cString(c) {
    expect(c, '"');
    const bytes = [];
    for (;;) {
        if (c.i >= c.s.length) throw new MiSyntaxError(`unterminated string in: ${c.s}`);
        const ch = c.s[c.i++];
        if (ch === '"') return Buffer.from(bytes).toString('utf8');
        if (ch !== '\\') {
            for (const b of Buffer.from(ch, 'utf8')) bytes.push(b);
            continue;
        }
        const e = c.s[c.i++];
        const simple = { n: 10, t: 9, r: 13, '"': 34, '\\': 92, a: 7, b: 8, f: 12, v: 11, e: 27 }[e];
        if (simple !== undefined) {
            bytes.push(simple);
        } else if (e >= '0' && e <= '7') {
            let octal = e;
            while (octal.length < 3 && c.s[c.i] >= '0' && c.s[c.i] <= '7') octal += c.s[c.i++];
            bytes.push(parseInt(octal, 8) & 0xff);
        } else {
            throw new MiSyntaxError(`unknown escape \\${e} in: ${c.s}`);
        }
    }
}

function expect(c, ch) {
    if (c.s[c.i] !== ch) throw new MiSyntaxError(`'${ch}' expected at ${c.i} in: ${c.s}`);
    c.i++;
}

function end(c) {
    if (c.i !== c.s.length) throw new MiSyntaxError(`trailing text at ${c.i} in: ${c.s}`);
}

// The other way: a C string for an MI command's argument.
function quote(text) {
    return '"' + String(text).replace(/[\\"]/g, (m) => '\\' + m).replace(/\n/g, '\\n') + '"';
}

module.exports = { parseLine, quote, MiSyntaxError };

'use strict';
// gdb's MI records as gdb 13 writes them, into data.
const test = require('node:test');
const assert = require('node:assert/strict');
const { parseLine, quote, MiSyntaxError } = require('../server/mi');

test('records of every kind', () => {
    const cases = [
        ['(gdb) ', { kind: 'prompt' }],
        ['~"22\\t    value = sum;\\n"', { kind: 'stream', stream: 'console', text: '22\t    value = sum;\n' }],
        ['@"efr32sim: halted in an endless loop at 0x00000326 (main+62)\\n"',
            { kind: 'stream', stream: 'target', text: 'efr32sim: halted in an endless loop at 0x00000326 (main+62)\n' }],
        ['&"say \\"hi\\" \\\\ there\\n"', { kind: 'stream', stream: 'log', text: 'say "hi" \\ there\n' }],
        // gdb writes bytes outside ASCII as octal escapes of their UTF-8.
        ['~"\\342\\206\\222 and \\033"', { kind: 'stream', stream: 'console', text: '\u2192 and \u001b' }],
        ['12^done', { kind: 'result', token: 12, class: 'done', results: {} }],
        ['^running', { kind: 'result', token: null, class: 'running', results: {} }],
        ['7^error,msg="No symbol \\"x\\" in current context."',
            { kind: 'result', token: 7, class: 'error', results: { msg: 'No symbol "x" in current context.' } }],
        ['*running,thread-id="all"', { kind: 'exec', token: null, class: 'running', results: { 'thread-id': 'all' } }],
        ['=breakpoint-deleted,id="1"', { kind: 'notify', token: null, class: 'breakpoint-deleted', results: { id: '1' } }],
    ];
    for (const [line, record] of cases) assert.deepEqual(parseLine(line), record, line);
});

test('tuples, lists of values and lists of named results', () => {
    const r = parseLine('3^done,stack=[frame={level="0",args=[{name="value",value="@0x20001000: 42"}]},frame={level="1",args=[]}],'
        + 'names=["r0","",""],empty={}');
    assert.deepEqual(r.results, {
        stack: [{ level: '0', args: [{ name: 'value', value: '@0x20001000: 42' }] }, { level: '1', args: [] }],
        names: ['r0', '', ''],
        empty: {},
    });
});

test('what is not MI is refused, not half read', () => {
    for (const line of ['Reading symbols from demo.elf...', '^done,a=', '^done,a="x', '~"ok" trailing', '^done,a={b="1"', '^done,a="\\q"']) {
        assert.throws(() => parseLine(line), MiSyntaxError, line);
    }
});

test('an argument quoted for MI reads back as itself', () => {
    for (const text of ['/work/a b/main.cpp', 'say "hi"', 'back\\slash', 'two\nlines']) {
        assert.equal(parseLine(`~${quote(text)}`).text, text);
    }
});

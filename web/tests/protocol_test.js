'use strict';
// What a page may send: the fixed operations with arguments of fixed kinds.
const test = require('node:test');
const assert = require('node:assert/strict');
const { parseMessage, ProtocolError } = require('../server/protocol');

const parse = (object) => parseMessage(Buffer.from(typeof object === 'string' ? object : JSON.stringify(object)), false);

test('the operations a page uses', () => {
    assert.deepEqual(parse({ id: 1, op: 'run' }), { id: 1, op: 'run', args: {} });
    assert.deepEqual(parse({ op: 'breakpoint', file: 0, line: 21 }), { id: undefined, op: 'breakpoint', args: { file: 0, line: 21 } });
    assert.deepEqual(parse({ id: 9, op: 'keys', data: '42\r' }), { id: 9, op: 'keys', args: { data: '42\r' } });
    assert.deepEqual(parse({ op: 'back' }), { id: undefined, op: 'back', args: {} });
    assert.deepEqual(parse({ op: 'backToChange', address: 0x20001000 }), { id: undefined, op: 'backToChange', args: { address: 0x20001000 } });
    assert.deepEqual(parse({ op: 'goto', cycle: 19000143 }), { id: undefined, op: 'goto', args: { cycle: 19000143 } });
    assert.deepEqual(parse({ op: 'goto', cycle: 0 }), { id: undefined, op: 'goto', args: { cycle: 0 } }, 'the start of the history');
});

test('anything else is refused with a reason, and the id is kept for the reply', () => {
    const cases = [
        ['{"op":', /not JSON/],
        ['[1,2]', /JSON object/],
        ['null', /JSON object/],
        [{ op: 'shell', id: 4 }, /op must be one of/],
        [{ op: 'constructor' }, /op must be one of/],
        [{ op: '__proto__' }, /op must be one of/],
        [{ op: 'run', command: 'shell rm -rf /' }, /run takes no "command"/],
        [{ op: 'breakpoint', file: 0, line: '21; shell id' }, /needs "line"/],
        [{ op: 'breakpoint', file: 0, line: 0 }, /needs "line"/],
        [{ op: 'breakpoint', file: 0, line: 2.5 }, /needs "line"/],
        [{ op: 'breakpoint', file: -1, line: 3 }, /needs "file"/],
        [{ op: 'breakpoint', file: '/etc/passwd', line: 3 }, /needs "file"/],
        [{ op: 'breakpoint', line: 3 }, /needs "file"/],
        [{ op: 'keys', data: '' }, /needs "data"/],
        [{ op: 'keys', data: 'x'.repeat(1025) }, /needs "data"/],
        [{ op: 'keys', data: [52, 50] }, /needs "data"/],
        [{ op: 'run', id: 'seven' }, /id must be an integer/],
        [{ op: 'backToChange', address: 0x20001002 }, /needs "address": a word address/],
        [{ op: 'backToChange', address: -4 }, /needs "address"/],
        [{ op: 'backToChange', address: '0x20001000' }, /needs "address"/],
        [{ op: 'backToChange', address: 0x100000000 }, /needs "address"/],
        [{ op: 'goto', cycle: -1 }, /needs "cycle"/],
        [{ op: 'goto', cycle: 1.5 }, /needs "cycle"/],
        [{ op: 'goto', cycle: '19000143; shell id' }, /needs "cycle"/],
        [{ op: 'back', steps: 3 }, /back takes no "steps"/],
        [JSON.stringify({ op: 'keys', data: 'x'.repeat(9000) }), /at most/],
    ];
    for (const [message, reason] of cases) {
        assert.throws(() => parse(message), (e) => e instanceof ProtocolError && reason.test(e.message), JSON.stringify(message).slice(0, 80));
    }
    assert.throws(() => parseMessage(Buffer.from('{}'), true), /not binary/);
    try { parse({ op: 'shell', id: 4 }); } catch (e) { assert.equal(e.id, 4); }
});

'use strict';
// What a page may say over the WebSocket: JSON objects naming one of a fixed
// set of operations, with arguments of fixed kinds.  Anything else is refused
// with a reason and changes nothing.
const MAX_MESSAGE = 8 * 1024;
const MAX_KEYS = 1024;

class ProtocolError extends Error {}

const KINDS = {
    index: (v) => Number.isSafeInteger(v) && v >= 0,
    line: (v) => Number.isSafeInteger(v) && v >= 1 && v <= 1_000_000,
    keys: (v) => typeof v === 'string' && v.length >= 1 && v.length <= MAX_KEYS,
    // A RAM word's address, as the page's boxes have them: a multiple of 4.
    address: (v) => Number.isSafeInteger(v) && v >= 0 && v <= 0xFFFFFFFC && v % 4 === 0,
    cycle: (v) => Number.isSafeInteger(v) && v >= 0,
};
const KIND_WORDS = {
    index: 'a file number', line: 'a line number', keys: `1 to ${MAX_KEYS} characters`,
    address: 'a word address (a multiple of 4)', cycle: 'a cycle, a whole number from 0',
};

const OPERATIONS = {
    run: {},
    pause: {},
    next: {},
    step: {},
    finish: {},
    reset: {},
    breakpoint: { file: 'index', line: 'line' },
    keys: { data: 'keys' },
    back: {},
    backToChange: { address: 'address' },
    goto: { cycle: 'cycle' },
};

// Returns { id, op, args } or throws ProtocolError; `id` (an integer the page
// chose) is echoed in the reply.
function parseMessage(raw, isBinary) {
    if (isBinary) throw new ProtocolError('messages are JSON text, not binary');
    const text = raw.toString('utf8');
    if (text.length > MAX_MESSAGE) throw new ProtocolError(`a message is at most ${MAX_MESSAGE} characters`);
    let message;
    try {
        message = JSON.parse(text);
    } catch {
        throw new ProtocolError('not JSON');
    }
    if (message === null || typeof message !== 'object' || Array.isArray(message)) throw new ProtocolError('a message is a JSON object');
    const id = message.id;
    if (id !== undefined && !Number.isSafeInteger(id)) throw new ProtocolError('id must be an integer');
    const fail = (why) => { const e = new ProtocolError(why); e.id = id; throw e; };
    if (typeof message.op !== 'string' || !Object.hasOwn(OPERATIONS, message.op)) {
        fail(`op must be one of: ${Object.keys(OPERATIONS).join(', ')}`);
    }
    const fields = OPERATIONS[message.op];
    for (const key of Object.keys(message)) {
        if (key !== 'op' && key !== 'id' && !Object.hasOwn(fields, key)) fail(`${message.op} takes no "${key}"`);
    }
    const args = {};
    for (const [key, kind] of Object.entries(fields)) {
        if (!KINDS[kind](message[key])) fail(`${message.op} needs "${key}": ${KIND_WORDS[kind]}`);
        args[key] = message[key];
    }
    return { id, op: message.op, args };
}

module.exports = { parseMessage, ProtocolError };

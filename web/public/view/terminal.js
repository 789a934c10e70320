// The board's terminal: xterm.js showing USART0's bytes as a serial terminal
// program would, and sending each keystroke (Enter as CR) to the board.
import { Terminal } from '/vendor/xterm.mjs';

const KEYS_PER_MESSAGE = 256;

export class TerminalView {
    constructor(host, sendKeys) {
        this.term = new Terminal({
            cols: 64, rows: 11, convertEol: false, cursorBlink: true, fontSize: 15,
            fontFamily: '"DejaVu Sans Mono", monospace', scrollback: 1000,
            theme: { background: '#101418', foreground: '#e6e6e6' },
        });
        this.term.open(host);
        // A paste can be long: it goes in pieces the server takes, split
        // between characters, never inside one.
        this.term.onData((data) => {
            const chars = Array.from(data);
            for (let i = 0; i < chars.length; i += KEYS_PER_MESSAGE) sendKeys(chars.slice(i, i + KEYS_PER_MESSAGE).join(''));
        });
    }

    // Bytes from the board, base64 on the wire.
    write(base64) {
        const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
        if (bytes.length > 0) this.term.write(bytes);
    }
}

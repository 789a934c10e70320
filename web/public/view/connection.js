// The page's one link to the board: a WebSocket to the server that served it.
// Messages in are handed to `onMessage`; operations out are answered by id.
export class Connection {
    constructor(onMessage, onClose) {
        this.nextId = 1;
        this.waiting = new Map();
        this.socket = new WebSocket(`ws://${location.host}/ws`);
        this.socket.addEventListener('message', (event) => {
            const message = JSON.parse(event.data);
            if ((message.type === 'reply' || message.type === 'error') && this.waiting.has(message.id)) {
                const { resolve } = this.waiting.get(message.id);
                this.waiting.delete(message.id);
                resolve(message);
                return;
            }
            onMessage(message);
        });
        this.socket.addEventListener('close', () => {
            for (const { resolve } of this.waiting.values()) resolve({ ok: false, error: 'the connection to the board is lost' });
            this.waiting.clear();
            onClose();
        });
    }

    // Resolves with the server's reply: { ok } or { ok: false, error }.
    send(op, args = {}) {
        if (this.socket.readyState !== WebSocket.OPEN) return Promise.resolve({ ok: false, error: 'not connected to the board' });
        const id = this.nextId++;
        this.socket.send(JSON.stringify({ id, op, ...args }));
        return new Promise((resolve) => this.waiting.set(id, { resolve }));
    }
}

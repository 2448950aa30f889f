// An independent WebSocket-over-TLS server (the `ws` package on node:https) speaking the
// realtime transcription service's message shapes, for the client's interoperability test.
// Usage: node stt-ws-peer.mjs CERT KEY — prints "PORT <n>", then one line per finished
// connection ("CLOSED <code>"); exits when its standard input closes.
import { readFileSync } from 'node:fs';
import https from 'node:https';
import { WebSocketServer } from 'ws';

const [certFile, keyFile] = process.argv.slice(2);
const server = https.createServer({ cert: readFileSync(certFile), key: readFileSync(keyFile) });
const wss = new WebSocketServer({ server, path: '/v1/speech-to-text/realtime' });

wss.on('connection', (ws, req) => {
  const url = new URL(req.url, 'https://localhost');
  const auth = req.headers['xi-api-key'] ? 'key' : url.searchParams.has('token') ? 'token' : 'none';
  const lang = url.searchParams.get('language_code') ?? 'detect';
  let bytes = 0;
  let chunks = 0;
  let pings = 0;
  ws.on('ping', () => { pings++; });
  ws.send(JSON.stringify({ message_type: 'session_started', session_id: 'node-session' }));
  ws.on('message', (data, isBinary) => {
    if (isBinary) { ws.close(1003, 'binary'); return; }
    let msg;
    try { msg = JSON.parse(data.toString()); } catch { ws.close(1007, 'bad json'); return; }
    if (msg.message_type !== 'input_audio_chunk') {
      ws.send(JSON.stringify({ message_type: 'input_error', error: 'unexpected message' }));
      return;
    }
    if (msg.commit) {
      ws.send(JSON.stringify({
        message_type: 'committed_transcript',
        text: `chunks=${chunks} bytes=${bytes} rate=${msg.sample_rate} lang=${lang} auth=${auth} pings=${pings}`,
      }));
      return;
    }
    bytes += Buffer.from(msg.audio_base_64, 'base64').length;
    chunks++;
    if (chunks % 10 === 0) ws.send(JSON.stringify({ message_type: 'partial_transcript', text: `heard ${chunks}` }));
  });
  ws.on('close', (code) => { process.stdout.write(`CLOSED ${code}\n`); });
});

server.listen(0, '127.0.0.1', () => { process.stdout.write(`PORT ${server.address().port}\n`); });
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();

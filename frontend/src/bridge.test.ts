import { describe, expect, it, vi } from 'vitest';
import { Bridge } from './bridge';

function connected() {
  const b = new Bridge();
  const sent: { id: number; method: string; args: unknown[] }[] = [];
  b.attach({ send: (t) => sent.push(JSON.parse(t)) });
  return { b, sent };
}

describe('bridge', () => {
  it('queues calls until a transport is attached, then answers by id', async () => {
    const b = new Bridge();
    const p1 = b.call('GetVersion');
    const p2 = b.call('SetOpacity', 0.5);
    const sent: { id: number; method: string; args: unknown[] }[] = [];
    b.attach({ send: (t) => sent.push(JSON.parse(t)) });
    expect(sent.map((s) => [s.method, s.args])).toEqual([['GetVersion', []], ['SetOpacity', [0.5]]]);
    b.deliver(JSON.stringify({ id: sent[1].id, result: null }));
    b.deliver({ id: sent[0].id, result: '0.5.1' });
    await expect(p1).resolves.toBe('0.5.1');
    await expect(p2).resolves.toBeNull();
  });

  it('rejects with the error text; attempt logs, toasts when asked and answers undefined', async () => {
    const { b, sent } = connected();
    const toasts: string[] = [];
    b.setToastSink((t) => toasts.push(t));
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const rejected = b.call('SelectProvider', 'nope');
    const quiet = b.attempt('GetOpacity', []);
    const loud = b.attempt('SetEnvVar', ['K', 'v'], { toast: (e) => `Couldn't save: ${e}` });
    for (const s of sent) b.deliver({ id: s.id, error: `failed ${s.method}` });
    await expect(rejected).rejects.toThrow('failed SelectProvider');
    await expect(quiet).resolves.toBeUndefined();
    await expect(loud).resolves.toBeUndefined();
    expect(toasts).toEqual(["Couldn't save: failed SetEnvVar"]);
    expect(warn).toHaveBeenCalledWith('[bridge] GetOpacity failed: failed GetOpacity');
    warn.mockRestore();
  });

  it('fails pending calls when the connection closes', async () => {
    const { b } = connected();
    const p = b.call('GetTheme');
    b.disconnect('connection to the program closed');
    await expect(p).rejects.toThrow('connection to the program closed');
  });

  it('delivers event values as arguments to every handler; a throwing handler does not stop the others', () => {
    const { b } = connected();
    const got: unknown[][] = [];
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    b.on('speaking', () => { throw new Error('boom'); });
    const off = b.on('speaking', (src, on) => got.push([src, on]));
    b.deliver({ event: 'speaking', args: ['speaker', true] });
    off();
    b.deliver({ event: 'speaking', args: ['mic', true] });
    b.deliver('not json');
    expect(got).toEqual([['speaker', true]]);
    err.mockRestore();
  });
});

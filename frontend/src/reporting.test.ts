import { describe, expect, it } from 'vitest';
import { redact, rewriteUserPath, scrub } from './reporting';
import type { ErrorEvent } from '@sentry/browser';

describe('report scrubbing', () => {
  it.each([
    ['Authorization failed: Bearer eyJhbGci.x-y_z', 'Authorization failed: [REDACTED]'],
    ['refresh_token=abc123, next', '[REDACTED], next'],
    ['api-key: sk-live-1 rest', '[REDACTED] rest'],
    ['APIKEY=x', '[REDACTED]'],
    ['password = hunter2}', '[REDACTED]}'],
    ['dsn:https://k@o.example/1', '[REDACTED]'],
    ['cv_text: "my whole cv" done', '[REDACTED] done'],
    ['transcript="they said" x', '[REDACTED] x'],
    ['nothing secret here', 'nothing secret here'],
  ])('%s', (input, want) => expect(redact(input)).toBe(want));

  it.each([
    ['/home/ann/work/app.js', '<HOME>/work/app.js'],
    ['/Users/bob/x.js', '<HOME>/x.js'],
    ['C:\\Users\\Eve\\app.js', '<HOME>\\app.js'],
    ['cuewise://app/assets/app.js', 'cuewise://app/assets/app.js'],
  ])('path %s', (input, want) => expect(rewriteUserPath(input)).toBe(want));

  it('empties breadcrumbs, redacts texts, rewrites frames and drops request data', () => {
    const e = scrub({
      type: undefined,
      message: 'token=abc',
      breadcrumbs: [{ message: 'clicked' }],
      request: { url: 'http://127.0.0.1:1/?token=x', query_string: 'token=x', data: 'secret' },
      exception: { values: [{ value: 'Bearer abc', stacktrace: { frames: [{ filename: '/home/ann/a.js', abs_path: '/home/ann/a.js', vars: { k: 1 } }] } }] },
    } as ErrorEvent);
    expect(e.message).toBe('[REDACTED]');
    expect(e.breadcrumbs).toEqual([]);
    expect(e.request).toEqual({ query_string: '<redacted-query>' });
    const f = e.exception!.values![0].stacktrace!.frames![0];
    expect([e.exception!.values![0].value, f.filename, f.abs_path, f.vars]).toEqual(['[REDACTED]', '<HOME>/a.js', '<HOME>/a.js', undefined]);
  });
});

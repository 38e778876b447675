import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPoll } from '../src/logic/poll.js';
import { settle } from './support/fakeBridge.js';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

it('runs at once and then every interval until stopped', async () => {
  const task = vi.fn(async () => {});
  const poll = createPoll(1000);
  poll.start(task);
  expect(task).toHaveBeenCalledTimes(1);
  await vi.advanceTimersByTimeAsync(3000);
  expect(task).toHaveBeenCalledTimes(4);
  poll.stop();
  await vi.advanceTimersByTimeAsync(5000);
  expect(task).toHaveBeenCalledTimes(4);
  expect(poll.running).toBe(false);
});

it('is never started twice', async () => {
  const task = vi.fn(async () => {});
  const poll = createPoll(1000);
  poll.start(task);
  poll.start(task);
  await vi.advanceTimersByTimeAsync(1000);
  expect(task).toHaveBeenCalledTimes(2);
  poll.stop();
});

it('skips its ticks while the previous call has not answered', async () => {
  let release;
  const task = vi.fn(() => new Promise((resolve) => (release = resolve)));
  const poll = createPoll(1000);
  poll.start(task);
  await vi.advanceTimersByTimeAsync(5000);
  expect(task).toHaveBeenCalledTimes(1);
  release();
  await settle();
  await vi.advanceTimersByTimeAsync(1000);
  expect(task).toHaveBeenCalledTimes(2);
  poll.stop();
});

it('starts anew at once after a stop even while an old call is pending', async () => {
  const never = vi.fn(() => new Promise(() => {}));
  const other = vi.fn(async () => {});
  const poll = createPoll(3000);
  poll.start(never);
  poll.stop();
  poll.start(other);
  expect(other).toHaveBeenCalledTimes(1);
  poll.stop();
});

it('can wait one interval before its first run', async () => {
  const task = vi.fn(async () => {});
  const poll = createPoll(15000);
  poll.start(task, { atOnce: false });
  expect(task).not.toHaveBeenCalled();
  await vi.advanceTimersByTimeAsync(15000);
  expect(task).toHaveBeenCalledTimes(1);
  poll.stop();
});

it('keeps polling after a task fails', async () => {
  const task = vi.fn(async () => {
    throw new Error('x');
  });
  const poll = createPoll(1000);
  poll.start(task);
  await vi.advanceTimersByTimeAsync(2000);
  expect(task).toHaveBeenCalledTimes(3);
  poll.stop();
});

describe('on a page that is hidden and shown again', () => {
  // The web view reports its window's state as the document's visibility.
  function setVisibility(state) {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });
    document.dispatchEvent(new Event('visibilitychange'));
  }
  afterEach(() => {
    delete document.visibilityState;
  });

  it('rests while hidden and reads at once when shown, then at its interval', async () => {
    const task = vi.fn(async () => {});
    const poll = createPoll(1000);
    poll.start(task);
    setVisibility('hidden');
    await vi.advanceTimersByTimeAsync(60000);
    expect(task).toHaveBeenCalledTimes(1);
    expect(poll.running).toBe(true);
    setVisibility('visible');
    expect(task).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(2000);
    expect(task).toHaveBeenCalledTimes(4);
    poll.stop();
  });

  it('started while hidden, first reads when shown', async () => {
    setVisibility('hidden');
    const task = vi.fn(async () => {});
    const poll = createPoll(30000);
    poll.start(task);
    await vi.advanceTimersByTimeAsync(90000);
    expect(task).not.toHaveBeenCalled();
    setVisibility('visible');
    expect(task).toHaveBeenCalledTimes(1);
    poll.stop();
  });

  it('stopped while hidden, stays stopped when shown', async () => {
    const task = vi.fn(async () => {});
    const poll = createPoll(1000);
    poll.start(task);
    setVisibility('hidden');
    poll.stop();
    setVisibility('visible');
    await vi.advanceTimersByTimeAsync(5000);
    expect(task).toHaveBeenCalledTimes(1);
  });

  it('shown twice in a row, reads once', async () => {
    const task = vi.fn(async () => {});
    const poll = createPoll(1000);
    poll.start(task);
    setVisibility('visible');
    setVisibility('visible');
    expect(task).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(task).toHaveBeenCalledTimes(2);
    poll.stop();
  });

  it('a poll that carries out a pending request runs on while hidden', async () => {
    const task = vi.fn(async () => {});
    const poll = createPoll(15000, { whileHidden: true });
    setVisibility('hidden');
    poll.start(task, { atOnce: false });
    await vi.advanceTimersByTimeAsync(30000);
    expect(task).toHaveBeenCalledTimes(2);
    poll.stop();
  });
});

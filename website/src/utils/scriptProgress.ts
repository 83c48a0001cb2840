/**
 * The figures of a running script: sizes, clock times and an estimate of the
 * time left from the script bytes done so far.
 */

export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`
  if (n < 1024 * 1024 * 1024) return `${(n / 1024 / 1024).toFixed(1)} MB`
  return `${(n / 1024 / 1024 / 1024).toFixed(2)} GB`
}

/** 0:07, 12:34, 1:02:03 — whole seconds, rounded down. */
export function formatClock(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000))
  const h = Math.floor(s / 3600)
  const m = Math.floor((s % 3600) / 60)
  const sec = String(s % 60).padStart(2, '0')
  return h ? `${h}:${String(m).padStart(2, '0')}:${sec}` : `${m}:${sec}`
}

/** 1,234,567 */
export function formatCount(n: number): string {
  return n.toLocaleString('en-US')
}

/**
 * A COPY … FROM stdin block as the runner reports it: its statement text is
 * the COPY line (after the comments the dump writes in front of it).
 */
export function isCopyFromStdin(statement: string): boolean {
  return /(^|\n)\s*COPY\s[\s\S]*?\sFROM\s+STDIN\b/i.test(statement)
}

export interface RateSample {
  /** Milliseconds since the run started, by the server's clock. */
  elapsedMs: number
  bytesDone: number
}

/** How far back the recent rate looks. */
export const RATE_WINDOW_MS = 60_000
/** No estimate before this much of the run has passed: the first seconds say little. */
export const MIN_ESTIMATE_MS = 3_000
/** The recent rate is used once its samples span this long. */
const MIN_WINDOW_SPAN_MS = 10_000

/** Adds a sample and drops those older than the window (one older sample stays as its left edge). */
export function addRateSample(samples: readonly RateSample[], s: RateSample, windowMs = RATE_WINDOW_MS): RateSample[] {
  const last = samples[samples.length - 1]
  if (last && s.elapsedMs < last.elapsedMs) return samples.slice()
  const out = last && last.elapsedMs === s.elapsedMs ? samples.slice(0, -1) : samples.slice()
  out.push(s)
  let drop = 0
  while (drop + 1 < out.length && out[drop + 1]!.elapsedMs <= s.elapsedMs - windowMs) drop++
  return drop ? out.slice(drop) : out
}

/**
 * Milliseconds left at the time of the newest sample, or null while there is
 * nothing to go by. The rate is that of the last minute when it saw bytes
 * move (a dump's speed changes between COPY data, INSERTs and index builds),
 * else the run's average.
 */
export function estimateRemainingMs(samples: readonly RateSample[], bytesTotal: number): number | null {
  const last = samples[samples.length - 1]
  if (!last || bytesTotal <= 0 || last.bytesDone <= 0) return null
  if (last.bytesDone >= bytesTotal) return 0
  if (last.elapsedMs < MIN_ESTIMATE_MS) return null
  const first = samples[0]!
  const span = last.elapsedMs - first.elapsedMs
  const moved = last.bytesDone - first.bytesDone
  const rate = span >= MIN_WINDOW_SPAN_MS && moved > 0 ? moved / span : last.bytesDone / last.elapsedMs
  return Math.round((bytesTotal - last.bytesDone) / rate)
}

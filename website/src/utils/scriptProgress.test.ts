import { describe, expect, it } from 'vitest'
import { addRateSample, estimateRemainingMs, formatBytes, formatClock, isCopyFromStdin, type RateSample } from './scriptProgress'

describe('estimateRemainingMs', () => {
  const samples = (...pts: [number, number][]): RateSample[] =>
    pts.reduce<RateSample[]>((acc, [elapsedMs, bytesDone]) => addRateSample(acc, { elapsedMs, bytesDone }), [])

  it.each([
    ['nothing yet', samples(), 1000, null],
    ['no bytes done', samples([5000, 0]), 1000, null],
    ['unknown total', samples([5000, 100]), 0, null],
    ['too early to tell', samples([2999, 500]), 1000, null],
    ['all bytes done', samples([1000, 1000]), 1000, 0],
    // 100 bytes in 4 s over the whole run: 900 left at 25 bytes/s.
    ['the average while the window is short', samples([1000, 10], [4000, 100]), 1000, 36_000],
    // The last minute moved 50 000 bytes in 50 s; the whole run's slower start does not count.
    ['the recent rate', samples([10_000, 1000], [60_000, 11_000], [70_000, 21_000], [120_000, 71_000]), 171_000, 100_000],
    // An index build after the data: the window saw nothing move, the average stands in.
    ['a window without movement', samples([0, 0], [50_000, 500_000], [120_000, 500_000], [180_000, 500_000]), 600_000, 36_000],
  ])('%s', (_name, s, total, want) => {
    expect(estimateRemainingMs(s, total)).toBe(want)
  })

  it('keeps one sample at the window edge and drops the older ones', () => {
    let s: RateSample[] = []
    for (let t = 0; t <= 200_000; t += 10_000) s = addRateSample(s, { elapsedMs: t, bytesDone: t })
    expect(s.map((x) => x.elapsedMs)).toEqual([140_000, 150_000, 160_000, 170_000, 180_000, 190_000, 200_000])
    // A sample at the same time replaces the last; an older one is ignored.
    s = addRateSample(s, { elapsedMs: 200_000, bytesDone: 200_500 })
    s = addRateSample(s, { elapsedMs: 150_000, bytesDone: 1 })
    expect(s.slice(-2)).toEqual([
      { elapsedMs: 190_000, bytesDone: 190_000 },
      { elapsedMs: 200_000, bytesDone: 200_500 },
    ])
  })
})

describe('isCopyFromStdin', () => {
  it.each([
    ['COPY public.actor (actor_id, first_name) FROM stdin;', true],
    ['--\n-- Data for Name: actor\n--\n\nCOPY public.actor (actor_id) FROM stdin;', true],
    ['copy t from STDIN with (format csv);', true],
    ["COPY t FROM '/etc/passwd'", false],
    ['COPY t TO STDOUT', false],
    ["INSERT INTO t VALUES ('x COPY y FROM stdin')", false],
  ])('%s', (text, want) => {
    expect(isCopyFromStdin(text)).toBe(want)
  })
})

describe('formats', () => {
  it.each([
    [0, '0:00'],
    [999, '0:00'],
    [61_000, '1:01'],
    [3_599_999, '59:59'],
    [3_723_000, '1:02:03'],
  ])('clock %d ms', (ms, want) => {
    expect(formatClock(ms)).toBe(want)
  })
  it.each([
    [512, '512 B'],
    [1536, '1.5 KB'],
    [150 * 1024 * 1024, '150.0 MB'],
    [3 * 1024 ** 3, '3.00 GB'],
  ])('size %d', (n, want) => {
    expect(formatBytes(n)).toBe(want)
  })
})

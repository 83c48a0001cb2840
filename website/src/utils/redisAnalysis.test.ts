import { describe, expect, it } from 'vitest'
import type { AnalysisReport } from '@/api'
import { globMatch } from './redis'
import { formatBytes, globEscape, prefixPattern, reportCsv } from './redisAnalysis'

describe('prefix patterns', () => {
  it.each([
    ['user:', 'user:*', ['user:1', 'user:'], ['use:1', 'xuser:1']],
    ['a*b[1]?:', 'a\\*b\\[1\\]\\?:*', ['a*b[1]?:x'], ['azb1x:x', 'a*b[1]x:x']],
    ['c\\d:', 'c\\\\d:*', ['c\\d:1'], ['cd:1']],
  ])('%s picks out exactly its keys', (prefix, pattern, yes, no) => {
    expect(prefixPattern({ prefix, other: false })).toBe(pattern)
    for (const k of yes) expect(globMatch(pattern, k)).toBe(true)
    for (const k of no) expect(globMatch(pattern, k)).toBe(false)
  })
  it('has none for the folded rest and for names without the delimiter', () => {
    expect(prefixPattern({ prefix: '其他', other: true })).toBeNull()
    expect(prefixPattern({ prefix: '', other: false })).toBeNull()
    expect(globEscape('plain')).toBe('plain')
  })
})

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [5 * 1024 * 1024, '5.0 MB'],
    [-1, '—'],
  ])('%d → %s', (n, want) => expect(formatBytes(n)).toBe(want))
})

describe('reportCsv', () => {
  const key = (key: string) => ({ key, key_b64: '', type: 'string', ttl_ms: -1, memory: 64, elements: 3 })
  const report = {
    estimated: true,
    totals: { keys: 2, memory: 128, elements: 6 },
    types: [{ type: 'string', keys: 2, memory: 128, elements: 6 }],
    ttl: [{ bucket: 'no_expiry', keys: 2, memory: 128, elements: 6 }],
    prefixes: [{ prefix: 'a,"b":', prefix_b64: '', level: 1, other: false, keys: 2, memory: 128, no_ttl_keys: 2, no_ttl_memory: 128 }],
    cache_suspects: [],
    top_memory: [key('a,"b":1'), key(' lead')],
    top_elements: [],
    expiring_soon: [],
  } as unknown as AnalysisReport

  it('writes one table with a section column and quotes what needs it', () => {
    const lines = reportCsv(report).split('\r\n')
    expect(lines[0]).toBe('section,name,level,type,keys,memory,elements,ttl_ms,no_ttl_keys,no_ttl_memory')
    expect(lines[1]).toBe('totals,estimated,,,2,128,6,,,')
    expect(lines[2]).toBe('type,string,,string,2,128,6,,,')
    expect(lines[3]).toBe('ttl,no_expiry,,,2,128,6,,,')
    expect(lines[4]).toBe('prefix,"a,""b"":",1,,2,128,,,2,128')
    expect(lines[5]).toBe('top_memory,"a,""b"":1",,string,,64,3,-1,,')
    expect(lines[6]).toBe('top_memory," lead",,string,,64,3,-1,,')
    expect(lines[7]).toBe('')
  })
})

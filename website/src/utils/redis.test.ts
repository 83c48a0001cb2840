import { describe, expect, it } from 'vitest'
import type { RedisKey, RedisValue } from '@/api'
import {
  b64ToBytes,
  b64ToText,
  bytesToB64,
  CommandHistory,
  editBlocker,
  formatTtl,
  globMatch,
  hexDump,
  mergeKeys,
  modelFromValue,
  textToB64,
  parseCommandLine,
  prettyJson,
  quoteArgs,
  redisExportRequest,
  writeFromModel,
} from './redis'

describe('parseCommandLine', () => {
  it.each([
    ['GET a', ['GET', 'a']],
    ['  SET   k  v  ', ['SET', 'k', 'v']],
    ['', []],
    ['SET k "hello world"', ['SET', 'k', 'hello world']],
    ['SET k ""', ['SET', 'k', '']],
    ['SET k " padded "', ['SET', 'k', ' padded ']],
    ['SET k "a\\nb\\t\\"c\\"\\\\"', ['SET', 'k', 'a\nb\t"c"\\']],
    ['SET k "\\x41\\x7a"', ['SET', 'k', 'Az']],
    ["SET k 'it\\'s \\n raw'", ['SET', 'k', "it's \\n raw"]],
    ['SET k 中文值', ['SET', 'k', '中文值']],
    ['HSET h f1 "v 1" f2 v2', ['HSET', 'h', 'f1', 'v 1', 'f2', 'v2']],
  ])('%j → %j', (line, args) => {
    expect(parseCommandLine(line)).toEqual({ args })
  })

  it.each([
    ['SET k "open', '双引号没有闭合'],
    ["SET k 'open", '单引号没有闭合'],
    ['SET k "a"b', '引号后面必须是空格'],
    ["SET k 'a'b", '引号后面必须是空格'],
  ])('%j is refused: %s', (line, error) => {
    expect(parseCommandLine(line)).toEqual({ error })
  })
})

describe('quoteArgs', () => {
  it('quotes what parseCommandLine would split or unescape, and reads back', () => {
    const args = ['SET', 'k', 'hello world', '', 'a"b', 'x\ny', 'plain']
    const line = quoteArgs(args)
    expect(line).toBe('SET k "hello world" "" "a\\"b" "x\\ny" plain')
    expect(parseCommandLine(line)).toEqual({ args })
  })
})

describe('CommandHistory', () => {
  it('walks back and forth and returns the draft past the newest', () => {
    const h = new CommandHistory()
    h.push('GET a')
    h.push('GET a') // repeated: kept once
    h.push('  ') // blank: not kept
    h.push('SET b 1')
    expect(h.entries).toEqual(['GET a', 'SET b 1'])
    expect(h.up('DEL c')).toBe('SET b 1')
    expect(h.up('SET b 1')).toBe('GET a')
    expect(h.up('GET a')).toBeNull()
    expect(h.down()).toBe('SET b 1')
    expect(h.down()).toBe('DEL c')
    expect(h.down()).toBeNull()
  })

  it('keeps only the newest entries', () => {
    const h = new CommandHistory(['a', 'b'], 3)
    h.push('c')
    h.push('d')
    expect(h.entries).toEqual(['b', 'c', 'd'])
    expect(h.up('')).toBe('d')
  })
})

describe('formatTtl', () => {
  it.each([
    [-1, '永久'],
    [-2, '已过期'],
    [0, '0 秒'],
    [90, '1 分 30 秒'],
    [3600, '1 小时 0 分'],
    [90061, '1 天 1 小时'],
  ])('%d → %s', (ttl, text) => {
    expect(formatTtl(ttl)).toBe(text)
  })
})

describe('mergeKeys', () => {
  it('lists a key returned on two pages once, in its first place, with the newest TTL', () => {
    const list: RedisKey[] = []
    const index = new Map<string, number>()
    const k = (key: string, type: string, ttl: number): RedisKey => ({ key, key_b64: textToB64(key), type, ttl })
    expect(mergeKeys(list, index, [k('a', 'string', -1), k('b', 'hash', 50)])).toBe(2)
    expect(mergeKeys(list, index, [k('b', 'hash', 40), k('c', 'set', -1)])).toBe(1)
    expect(list).toEqual([k('a', 'string', -1), k('b', 'hash', 40), k('c', 'set', -1)])
  })

  it('tells keys apart by their bytes, not by the text shown', () => {
    const list: RedisKey[] = []
    const index = new Map<string, number>()
    // 0xFF and 0xFE both show as U+FFFD.
    const page: RedisKey[] = [
      { key: '\uFFFD', key_b64: bytesToB64(new Uint8Array([0xff])), type: 'string', ttl: -1 },
      { key: '\uFFFD', key_b64: bytesToB64(new Uint8Array([0xfe])), type: 'string', ttl: -1 },
    ]
    expect(mergeKeys(list, index, page)).toBe(2)
  })
})

describe('key_b64', () => {
  it.each([
    [new Uint8Array([0xff]), '_w'],
    [new Uint8Array([0xfb, 0xff, 0xbf]), '-_-_'],
    [new TextEncoder().encode(' hp_sp'), 'IGhwX3Nw'],
    [new TextEncoder().encode('hp_sp\t'), 'aHBfc3AJ'],
  ])('%j ↔ %s', (bytes, b64) => {
    expect(bytesToB64(bytes)).toBe(b64)
    expect(b64ToBytes(b64)).toEqual(bytes)
  })

  it('carries a key of a megabyte and one that is not UTF-8 unchanged', () => {
    const big = new Uint8Array(1 << 20).map((_, i) => i % 256)
    const back = b64ToBytes(bytesToB64(big))
    expect(back.length).toBe(big.length)
    expect(back.every((v, i) => v === big[i])).toBe(true)
    expect(b64ToText(textToB64('héllo'))).toBe('héllo')
    expect(b64ToText(bytesToB64(new Uint8Array([0x61, 0xff])))).toBe('a\uFFFD')
  })
})

describe('hexDump', () => {
  it('shows UTF-8 bytes in rows of 16 with printable ASCII', () => {
    expect(hexDump('')).toBe('')
    // Both hex halves keep their width, so the text column lines up.
    expect(hexDump('AB\n中')).toBe('00000000  41 42 0a e4 b8 ad' + ' '.repeat(33) + '|AB....|')
    const two = hexDump('0123456789abcdefXY').split('\n')
    expect(two).toHaveLength(2)
    expect(two[0]).toBe('00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|')
    expect(two[1]!.startsWith('00000010  58 59 ')).toBe(true)
  })
})

describe('prettyJson', () => {
  it.each([
    ['{"a":1,"b":[true,null]}', '{\n  "a": 1,\n  "b": [\n    true,\n    null\n  ]\n}'],
    [' [1] ', '[\n  1\n]'],
    ['{not json', null],
    ['42', null], // a number is a plain string value, not a document
    ['"text"', null],
  ])('%j', (text, expected) => {
    expect(prettyJson(text)).toBe(expected)
  })
})

const detail = (type: string, value: RedisValue['value'], extra: Partial<RedisValue> = {}): RedisValue => ({
  key: 'k',
  key_b64: 'aw',
  type,
  ttl: -1,
  length: Array.isArray(value) ? value.length : 1,
  value,
  truncated: false,
  ...extra,
})

describe('editBlocker', () => {
  it.each([
    [detail('string', 'v'), null],
    [detail('hash', { f: 'v' }), null],
    [detail('stream', [{ id: '1-0', values: { f: 'v' } }]), 'stream 类型的 key 不能在这里编辑'],
    [detail('ReJSON-RL', null), 'ReJSON-RL 类型的 key 不能在这里编辑'],
    [
      detail('list', ['a', 'b'], { length: 1500, truncated: true }),
      '只读取了前 2 个元素（共 1500 个），保存会丢失其余元素，不能在这里编辑',
    ],
    [detail('string', 'ab\uFFFD'), '值中有不是 UTF-8 的字节，无法原样写回，不能在这里编辑'],
    [detail('zset', [{ member: '\uFFFD', score: 1 }]), '值中有不是 UTF-8 的字节，无法原样写回，不能在这里编辑'],
    [detail('hash', { '\uFFFD': 'v' }), '值中有不是 UTF-8 的字节，无法原样写回，不能在这里编辑'],
  ])('%#', (v, reason) => {
    expect(editBlocker(v)).toBe(reason)
  })
})

describe('editor model', () => {
  it.each([
    [detail('string', 'hello', { ttl: 90 }), { db: 3, key_b64: 'aw', type: 'string', ttl: 90, value: 'hello' }],
    [
      detail('hash', { a: '1', b: '' }),
      { db: 3, key_b64: 'aw', type: 'hash', ttl: 0, fields: [{ field: 'a', value: '1' }, { field: 'b', value: '' }] },
    ],
    [detail('list', ['x', 'y', 'x']), { db: 3, key_b64: 'aw', type: 'list', ttl: 0, items: ['x', 'y', 'x'] }],
    [detail('set', ['m']), { db: 3, key_b64: 'aw', type: 'set', ttl: 0, items: ['m'] }],
    [
      detail('zset', [{ member: 'a', score: -1.5 }, { member: 'b', score: 1e21 }]),
      { db: 3, key_b64: 'aw', type: 'zset', ttl: 0, members: [{ member: 'a', score: -1.5 }, { member: 'b', score: 1e21 }] },
    ],
  ])('a %s key written back unchanged carries what it holds', (v, write) => {
    expect(writeFromModel(modelFromValue(v), 3)).toEqual({ write })
  })

  it.each([
    ['ttl', '1.5', 'TTL 必须是不小于 0 的整数秒：1.5'],
    ['ttl', '-5', 'TTL 必须是不小于 0 的整数秒：-5'],
    ['score', 'abc', 'member a 的分数不是数字：abc'],
    ['score', '', 'member a 的分数不是数字：（空）'],
    ['score', 'Infinity', 'member a 的分数不是数字：Infinity'],
  ])('a %s of %j is refused before sending', (what, text, error) => {
    const m = modelFromValue(detail('zset', [{ member: 'a', score: 1 }]))
    if (what === 'ttl') m.ttl = text
    else m.rows[0]!.b = text
    expect(writeFromModel(m, 0)).toEqual({ error })
  })
})

describe('globMatch', () => {
  it.each([
    ['*', 'anything', true],
    ['', '', true],
    ['user:*', 'user:1', true],
    ['user:*', 'users:1', false],
    ['h?llo', 'hallo', true],
    ['h?llo', 'hllo', false],
    ['h[ae]llo', 'hello', true],
    ['h[ae]llo', 'hillo', false],
    ['h[^e]llo', 'hallo', true],
    ['h[^e]llo', 'hello', false],
    ['k[a-c]', 'kb', true],
    ['k[a-c]', 'kd', false],
    ['a\\*b', 'a*b', true],
    ['a\\*b', 'axb', false],
    ['a.b', 'axb', false],
    ['*\n*', 'line\nbreak', true],
  ])('%j ~ %j → %s', (pattern, key, hit) => {
    expect(globMatch(pattern, key)).toBe(hit)
  })
})

describe('redisExportRequest', () => {
  it('sends ticked keys by their key_b64, bytes that are not UTF-8 included', () => {
    const odd = bytesToB64(new Uint8Array([0x6b, 0xff, 0xfe]))
    const req = redisExportRequest('key-resp', 3, 'user:*', new Set([odd, textToB64(' a ')]))
    expect(req).toEqual({ scope: 'redis-key', format: 'resp', db: 3, keys_b64: ['a__-', 'IGEg'] })
    expect(req).not.toHaveProperty('keys')
    expect(b64ToBytes(odd)).toEqual(new Uint8Array([0x6b, 0xff, 0xfe]))
  })
  it('exports the key list of the search by its pattern', () => {
    expect(redisExportRequest('keys-csv', 0, 'a*', new Set(['YQ']))).toEqual({
      scope: 'redis-keys',
      format: 'csv',
      db: 0,
      pattern: 'a*',
    })
    expect(redisExportRequest('key-json', 1, '*', [])).toEqual({ scope: 'redis-key', format: 'json', db: 1, keys_b64: [] })
  })
})

describe('binary values', () => {
  const u = (s: string) => textToB64(s)
  const raw = (...b: number[]) => bytesToB64(new Uint8Array(b))

  it('shows the stored bytes in hex, not the replacement characters', () => {
    expect(hexDump(new Uint8Array([0xff, 0x00, 0x41]))).toBe('00000000  ff 00 41' + ' '.repeat(42) + '|..A|')
  })

  it('sends unchanged texts back by their bytes and edited ones as typed', () => {
    const v: RedisValue = {
      key: 'h', key_b64: u('h'), type: 'hash', ttl: -1, length: 2, truncated: false, encoding: 'base64',
      value: { '\uFFFDf': 'v\uFFFD', plain: 'text' },
      value_b64: { [raw(0xff, 0x66)]: raw(0x76, 0x80), [u('plain')]: u('text') },
    }
    expect(editBlocker(v)).toBeNull()
    const m = modelFromValue(v)
    m.rows[1]!.b = 'edited'
    const out = writeFromModel(m, 0)
    expect('write' in out && out.write.fields).toEqual([
      { field_b64: raw(0xff, 0x66), value_b64: raw(0x76, 0x80) },
      { field_b64: u('plain'), value: 'edited' },
    ])
  })

  it('keeps a binary list as bytes, a binary string until it is edited', () => {
    const list: RedisValue = {
      key: 'l', key_b64: u('l'), type: 'list', ttl: -1, length: 2, truncated: false, encoding: 'base64',
      value: ['\uFFFD', 'b'], value_b64: [raw(0xfe), u('b')],
    }
    const lm = modelFromValue(list)
    lm.rows[1]!.a = 'c'
    const lw = writeFromModel(lm, 0)
    expect('write' in lw && lw.write.items_b64).toEqual([raw(0xfe), u('c')])
    const s: RedisValue = { ...list, type: 'string', value: '\uFFFD', value_b64: raw(0xfe) }
    const sm = modelFromValue(s)
    const sw = writeFromModel(sm, 0)
    expect('write' in sw && sw.write.value_b64).toBe(raw(0xfe))
    sm.value = 'typed'
    const typed = writeFromModel(sm, 0)
    expect('write' in typed && [typed.write.value, typed.write.value_b64]).toEqual(['typed', undefined])
  })
})

import { describe, expect, it } from 'vitest'
import type { RedisKey, RedisValue } from '@/api'
import {
  b64ToBytes,
  b64ToText,
  bytesToB64,
  bytesToHex,
  elemAfter,
  elementRequest,
  elemForm,
  elemsOf,
  hexToBytes,
  mergeElems,
  toHexMode,
  toTextMode,
  valueOfElems,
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
    // Such a string opens as hex; switched to text and typed over, it goes as typed.
    expect(toTextMode(sm)).toBeNull()
    sm.value = 'typed'
    const typed = writeFromModel(sm, 0)
    expect('write' in typed && [typed.write.value, typed.write.value_b64]).toEqual(['typed', undefined])
  })
})

describe('hex editing of a string', () => {
  const all = Uint8Array.from({ length: 256 }, (_, i) => i)

  it('reads back every byte value and refuses what is not bytes', () => {
    const hex = bytesToHex(all)
    expect(hex.split('\n')).toHaveLength(16)
    const back = hexToBytes(hex)
    expect('bytes' in back && Array.from(back.bytes)).toEqual(Array.from(all))
    expect(hexToBytes(' FF\t00\n7f ')).toEqual({ bytes: Uint8Array.from([255, 0, 127]) })
    expect(hexToBytes('abc')).toEqual({ error: '十六进制内容的位数必须是偶数（每个字节两位）' })
    expect(hexToBytes('0g')).toEqual({ error: '十六进制内容中有无效字符：g' })
  })

  it('opens a value that is not UTF-8 in hex and writes the edited bytes exactly', () => {
    const stored = Uint8Array.from([0x00, 0xff, 0xfe, 0x41])
    const v: RedisValue = { key: 'b', key_b64: 'Yg', type: 'string', ttl: -1, length: 4, encoding: 'base64', value: '\u0000\uFFFD\uFFFDA', value_b64: bytesToB64(stored), truncated: false }
    const m = modelFromValue(v)
    expect(m.hex).toBe('00 ff fe 41')
    m.hex = '00 ff 80 41 42'
    const w = writeFromModel(m, 0)
    expect('write' in w && Array.from(b64ToBytes(w.write.value_b64!))).toEqual([0x00, 0xff, 0x80, 0x41, 0x42])
    m.hex = 'zz'
    expect(writeFromModel(m, 0)).toEqual({ error: '十六进制内容中有无效字符：z' })
  })

  it('switches between text and hex without losing bytes the text cannot show', () => {
    const m = modelFromValue({ key: 'b', key_b64: 'Yg', type: 'string', ttl: -1, length: 2, encoding: 'base64', value: '\uFFFD!', value_b64: bytesToB64(Uint8Array.from([0x80, 0x21])), truncated: false })
    expect(toTextMode(m)).toBeNull()
    expect(m.hex).toBeNull()
    let w = writeFromModel(m, 0)
    expect('write' in w && Array.from(b64ToBytes(w.write.value_b64!))).toEqual([0x80, 0x21]) // text untouched: the bytes
    toHexMode(m)
    expect(m.hex).toBe('80 21')
    m.hex = 'zz'
    expect(toTextMode(m)).toBe('十六进制内容中有无效字符：z')
    expect(m.hex).toBe('zz') // stays in hex
    m.hex = null
    m.value = 'typed é'
    toHexMode(m)
    expect(m.hex).toBe('74 79 70 65 64 20 c3 a9')
    w = writeFromModel(m, 0)
    expect('write' in w && b64ToText(w.write.value_b64!)).toBe('typed é')
  })
})

describe('elements of big collections', () => {
  const f1 = bytesToB64(Uint8Array.from([0xff, 0x01]))
  const f2 = bytesToB64(Uint8Array.from([0xfe, 0x01]))

  it('takes the texts from the bytes, so binary names that read alike stay apart', () => {
    // Both fields read as U+FFFD \x01: the text object holds one, the bytes two.
    const elems = elemsOf('hash', { '\uFFFD\u0001': 'v' }, { [f1]: textToB64('a'), [f2]: textToB64('b') })
    expect(elems.map((e) => [e.a64, e.b])).toEqual([[f1, 'a'], [f2, 'b']])
    expect(elemsOf('set', ['x', 'y']).map((e) => e.a64)).toEqual([textToB64('x'), textToB64('y')])
    expect(elemsOf('zset', [{ member: 'm', score: 2 }])).toEqual([{ a: 'm', a64: textToB64('m'), score: 2 }])
    expect(valueOfElems('hash', elems).value_b64).toEqual({ [f1]: textToB64('a'), [f2]: textToB64('b') })
  })

  it('adds a rescanned page without repeats (hash, set, zset) and a list page as it comes', () => {
    const shown = elemsOf('set', ['a', 'b'])
    const seen = new Set(shown.map((e) => e.a64))
    expect(mergeElems('set', shown, seen, elemsOf('set', ['b', 'c', 'a']))).toBe(1)
    expect(shown.map((e) => e.a)).toEqual(['a', 'b', 'c'])
    const list = elemsOf('list', ['a'])
    expect(mergeElems('list', list, new Set(), elemsOf('list', ['a', 'a']))).toBe(2)
  })

  it('names the element shown by its bytes and sends an edited text as typed', () => {
    const [h] = elemsOf('hash', { x: 'y' }, { [f1]: f2 })
    const [l] = elemsOf('list', ['\uFFFD'], [f1])
    const [z] = elemsOf('zset', [{ member: 'm', score: 1 }])
    const edit = (type: string, action: 'add' | 'set' | 'delete', e: typeof h | null, change: Partial<ReturnType<typeof elemForm>>, index: number | null = null) =>
      elementRequest(type, action, e ?? null, index, { ...elemForm(type, e ?? null), ...change })
    const cases: [string, ReturnType<typeof elementRequest>, Record<string, unknown> | { error: string }][] = [
      ['hash value edited', edit('hash', 'set', h!, { b: 'new' }), { type: 'hash', action: 'set', old_field_b64: f1, field_b64: f1, value: 'new' }],
      ['hash field renamed', edit('hash', 'set', h!, { a: 'g' }), { type: 'hash', action: 'set', old_field_b64: f1, field: 'g', value_b64: f2 }],
      ['hash add', edit('hash', 'add', null, { a: 'f', b: 'v' }), { type: 'hash', action: 'add', field: 'f', value: 'v' }],
      ['hash delete', edit('hash', 'delete', h!, {}), { type: 'hash', action: 'delete', field_b64: f1 }],
      ['list set', edit('list', 'set', l!, { a: 'x' }, 7), { type: 'list', action: 'set', index: 7, old_value_b64: f1, value: 'x' }],
      ['list delete', edit('list', 'delete', l!, {}, 7), { type: 'list', action: 'delete', index: 7, value_b64: f1 }],
      ['list add head', edit('list', 'add', null, { a: 'x', where: 'head' }), { type: 'list', action: 'add', where: 'head', value: 'x' }],
      ['zset rescore', edit('zset', 'set', z!, { score: '-2.5e1' }), { type: 'zset', action: 'set', old_member_b64: textToB64('m'), member_b64: textToB64('m'), score: -25 }],
      ['zset bad score', edit('zset', 'add', null, { a: 'm', score: 'x' }), { error: '分数不是数字：x' }],
      ['stream add', edit('stream', 'add', null, { fields: [{ f: 'a', v: '1' }, { f: '', v: '' }] }), { type: 'stream', action: 'add', id: '*', fields: [{ field: 'a', value: '1' }] }],
    ]
    for (const [what, got, want] of cases) expect(got, what).toEqual('error' in want ? want : { body: want })
  })

  it('shows the element after an edit with the bytes that were sent', () => {
    const [h] = elemsOf('hash', { x: 'y' }, { [f1]: f2 })
    expect(elemAfter('hash', 'set', h!, { ...elemForm('hash', h!), b: 'z' })).toEqual({ a: h!.a, a64: f1, b: 'z', b64: textToB64('z') })
    expect(elemAfter('stream', 'add', null, { ...elemForm('stream', null), fields: [{ f: 'a', v: '1' }] }, '5-1')).toEqual({ a: '5-1', a64: textToB64('5-1'), values: { a: '1' } })
  })
})

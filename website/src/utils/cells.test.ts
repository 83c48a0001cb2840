import { describe, expect, it } from 'vitest'
import type { ColumnInfo } from '@/api'
import { changedValues, displayCell, editFields, fieldProblem, isChanged, rowKeys, type FieldEdit } from './cells'
import type { ColumnKind } from './values'

describe('displayCell', () => {
  it.each([
    { v: null, kind: 'plain', shown: 'null', text: 'NULL' },
    { v: '', kind: 'plain', shown: 'empty', text: '' },
    { v: 'NULL', kind: 'plain', shown: 'text', text: 'NULL' },
    { v: 0, kind: 'plain', shown: 'number', text: '0' },
    { v: '9007199254740993', kind: 'plain', shown: 'text', text: '9007199254740993' },
    { v: false, kind: 'plain', shown: 'bool', text: 'false' },
    { v: '0xff00', kind: 'bytes', shown: 'binary', text: '0xff00 (2 字节)' },
    { v: '0xff00', kind: 'bytea', shown: 'binary', text: '0xff00 (2 字节)' },
    // Bytes that are UTF-8 came as their text.
    { v: '0x4142', kind: 'bytes', shown: 'text', text: '0x4142' },
    { v: '0xff00', kind: 'plain', shown: 'text', text: '0xff00' },
    { v: 'a\nb', kind: 'plain', shown: 'text', text: 'a↵b' },
    { v: '2006-02-15T04:34:33Z', kind: 'timestamp', shown: 'text', text: '2006-02-15 04:34:33' },
    { v: '2006-02-15T04:34:33+08:00', kind: 'timestamptz', shown: 'text', text: '2006-02-15 04:34:33+08' },
    { v: '2006-02-15T00:00:00Z', kind: 'date', shown: 'text', text: '2006-02-15' },
  ] as const)('$v ($kind) → $shown "$text"', ({ v, kind, shown, text }) => {
    expect(displayCell(v, kind)).toMatchObject({ kind: shown, text })
  })

  it('long text and long binary are shortened with the full value kept', () => {
    const long = '长'.repeat(200)
    const d = displayCell(long)
    expect(Array.from(d.text)).toHaveLength(80)
    expect(d.full).toBe(long)
    const bin = '0x' + 'ff'.repeat(100)
    expect(displayCell(bin, 'bytea')).toMatchObject({ kind: 'binary', text: expect.stringContaining('100 字节'), full: bin })
  })

  it('a JSON column opens its document laid out; other columns and bad JSON stay as stored', () => {
    expect(displayCell('{"a":[1,2]}', 'plain', true)).toMatchObject({ text: '{"a":[1,2]}', full: '{\n  "a": [\n    1,\n    2\n  ]\n}' })
    expect(displayCell('{"a":[1,2]}', 'plain', false).full).toBeUndefined()
    expect(displayCell('{"a":', 'plain', true).full).toBeUndefined()
    expect(displayCell('7', 'plain', true).full).toBeUndefined()
  })
})

describe('row editing helpers', () => {
  const col = (name: string, data_type: string, primary_key = false): ColumnInfo => ({
    name,
    data_type,
    nullable: true,
    primary_key,
    position: 0,
  })
  const cols = [col('id', 'bigint', true), col('name', 'text'), col('note', 'text'), col('born', 'datetime'), col('img', 'blob')]
  const kinds = new Map<string, ColumnKind>([
    ['born', 'timestamp'],
    ['img', 'bytes'],
  ])
  const row = [7, null, 'old', '2006-02-15T04:34:33Z', '0x00ff41']
  const names = cols.map((c) => c.name)
  const edit = (fields: FieldEdit[], name: string, patch: Partial<FieldEdit>) => {
    const i = fields.findIndex((f) => f.name === name)
    fields[i] = { ...fields[i]!, touched: true, ...patch }
  }

  it('keys carry the values as received (big integers stay text); none without a primary key', () => {
    expect(rowKeys(['9007199254740993', 'x'], ['id', 'name'], ['id'])).toEqual({ id: '9007199254740993' })
    expect(rowKeys([1, 'x'], ['id', 'name'], [])).toBeNull()
    expect(rowKeys([1], ['name'], ['id'])).toBeNull()
  })

  it('time keys go in the literal form; a key of bytes that are not text cannot locate the row', () => {
    const k = new Map<string, ColumnKind>([
      ['at', 'timestamp'],
      ['tag', 'bytes'],
    ])
    expect(rowKeys(['2006-02-15T04:34:33Z', 'ab'], ['at', 'tag'], ['at', 'tag'], k)).toEqual({ at: '2006-02-15 04:34:33', tag: 'ab' })
    expect(rowKeys(['2006-02-15T04:34:33Z', '0xff00'], ['at', 'tag'], ['at', 'tag'], k)).toBeNull()
  })

  it('fields start from the row in the literal form; bytes are read-only, shown as given', () => {
    const fields = editFields(cols, kinds, row, names)
    expect(fields.map((f) => [f.name, f.text, f.isNull, !!f.readOnly])).toEqual([
      ['id', '7', false, false],
      ['name', '', true, false],
      ['note', 'old', false, false],
      ['born', '2006-02-15 04:34:33', false, false],
      ['img', '0x00ff41', false, true],
    ])
  })

  it('an update sends only the columns whose value differs from the row', () => {
    const fields = editFields(cols, kinds, row, names)
    expect(changedValues(fields)).toEqual({})
    edit(fields, 'name', { isNull: false, text: '' })
    edit(fields, 'note', { isNull: true })
    // Typed over and restored: the same value, not sent.
    edit(fields, 'born', { text: '2006-02-15 04:34:33' })
    // Even a changed text of a read-only column never goes.
    edit(fields, 'img', { text: '0x4142' })
    expect(changedValues(fields)).toEqual({ name: '', note: null })
    expect(fields.filter(isChanged).map((f) => f.name)).toEqual(['name', 'note'])
    edit(fields, 'born', { text: '2007-01-01 00:00:00' })
    expect(changedValues(fields)).toEqual({ name: '', note: null, born: '2007-01-01 00:00:00' })
  })

  it('an insert sends touched fields (an emptied one as "") and never a read-only column', () => {
    const fields = editFields(cols, kinds)
    expect(changedValues(fields)).toEqual({})
    edit(fields, 'name', { text: '' })
    edit(fields, 'note', { text: 'x' })
    edit(fields, 'img', { text: 'AB' })
    expect(changedValues(fields)).toEqual({ name: '', note: 'x' })
  })

  it('PostgreSQL bytes are edited in the \\x form and checked before sending', () => {
    const fields = editFields([col('id', 'integer', true), col('data', 'bytea')], new Map([['data', 'bytea']]), [1, '0xff00'], ['id', 'data'])
    expect(fields[1]).toMatchObject({ text: '\\xff00', readOnly: null })
    expect(fieldProblem(fields)).toBeNull()
    edit(fields, 'data', { text: '0x4142' })
    expect(fieldProblem(fields)).toMatchObject({ name: 'data' })
    edit(fields, 'data', { text: '\\x4142' })
    expect(fieldProblem(fields)).toBeNull()
    expect(changedValues(fields)).toEqual({ data: '\\x4142' })
  })
})

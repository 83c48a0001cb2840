import { describe, expect, it } from 'vitest'
import type { ColumnInfo } from '@/api'
import { changedValues, displayCell, editFields, rowKeys } from './cells'

describe('displayCell', () => {
  it.each([
    { v: null, type: 'text', kind: 'null', text: 'NULL' },
    { v: '', type: 'text', kind: 'empty', text: '' },
    { v: 'NULL', type: 'text', kind: 'text', text: 'NULL' },
    { v: 0, type: 'int', kind: 'number', text: '0' },
    { v: '9007199254740993', type: 'bigint', kind: 'text', text: '9007199254740993' },
    { v: false, type: 'boolean', kind: 'bool', text: 'false' },
    { v: '0xff00', type: 'blob', kind: 'binary', text: '0xff00' },
    { v: '0xff00', type: 'varchar(10)', kind: 'text', text: '0xff00' },
    { v: 'a\nb', type: 'text', kind: 'text', text: 'a↵b' },
  ])('$v ($type) → $kind "$text"', ({ v, type, kind, text }) => {
    expect(displayCell(v, type)).toMatchObject({ kind, text })
  })

  it('long text and long binary are shortened with the full value kept', () => {
    const long = '长'.repeat(200)
    const d = displayCell(long, 'text')
    expect(Array.from(d.text)).toHaveLength(80)
    expect(d.full).toBe(long)
    const bin = '0x' + 'ab'.repeat(100)
    expect(displayCell(bin, 'bytea')).toMatchObject({ kind: 'binary', text: expect.stringContaining('100 字节'), full: bin })
  })
})

describe('row editing helpers', () => {
  const cols: ColumnInfo[] = [
    { name: 'id', data_type: 'bigint', nullable: false, primary_key: true, position: 1 },
    { name: 'name', data_type: 'text', nullable: true, primary_key: false, position: 2 },
    { name: 'note', data_type: 'text', nullable: true, primary_key: false, position: 3 },
  ]

  it('keys carry the values as received (big integers stay text); none without a primary key', () => {
    expect(rowKeys(['9007199254740993', 'x'], ['id', 'name'], ['id'])).toEqual({ id: '9007199254740993' })
    expect(rowKeys([1, 'x'], ['id', 'name'], [])).toBeNull()
    expect(rowKeys([1], ['name'], ['id'])).toBeNull()
  })

  it('only touched fields are sent, NULL as null and empty text as ""', () => {
    const fields = editFields(cols, [7, null, 'old'], ['id', 'name', 'note'])
    expect(fields.map((f) => [f.text, f.isNull])).toEqual([
      ['7', false],
      ['', true],
      ['old', false],
    ])
    fields[1] = { ...fields[1]!, isNull: false, text: '', changed: true }
    fields[2] = { ...fields[2]!, isNull: true, changed: true }
    expect(changedValues(fields)).toEqual({ name: '', note: null })
  })
})

import { describe, expect, it } from 'vitest'
import { blankColumn, blankDesign, blankIndex, dropColumnEverywhere, freeName, joinType, renameColumnEverywhere, splitType } from './structure'

describe('column types', () => {
  it.each([
    ['varchar(64)', { base: 'varchar', length: '64', suffix: '' }],
    ['numeric(10,2)[]', { base: 'numeric', length: '10,2', suffix: '[]' }],
    ['int(10) unsigned', { base: 'int', length: '10', suffix: ' unsigned' }],
    ['character varying(20)', { base: 'character varying', length: '20', suffix: '' }],
    ["enum('a','b(c)')", { base: 'enum', length: "'a','b(c)'", suffix: '' }],
    ['text', { base: 'text', length: '', suffix: '' }],
  ])('%s splits and joins back', (type, parts) => {
    expect(splitType(type)).toEqual(parts)
    expect(joinType(parts)).toBe(type)
  })
  it('drops empty parentheses', () => {
    expect(joinType({ base: 'int', length: ' ', suffix: '' })).toBe('int')
  })
})

describe('names and references', () => {
  it('finds a free name regardless of case', () => {
    expect(freeName('idx_t', ['IDX_T_1', 'idx_t_2'])).toBe('idx_t_3')
  })
  it('keeps keys and indexes in step with renamed and dropped columns', () => {
    const d = blankDesign()
    d.columns = [blankColumn('a'), blankColumn('b')]
    d.primary_key = ['a']
    d.indexes = [{ ...blankIndex('t', d), columns: ['a', 'b'] }, { ...blankIndex('t', d), name: 'only_b', columns: ['b'] }]
    d.foreign_keys = [{ name: 'fk', original: '', columns: ['b'], ref_schema: '', ref_table: 'p', ref_columns: ['id'], on_delete: '', on_update: '' }]
    renameColumnEverywhere(d, 'a', 'z')
    expect(d.primary_key).toEqual(['z'])
    expect(d.indexes[0]!.columns).toEqual(['z', 'b'])
    dropColumnEverywhere(d, 'b')
    expect(d.indexes.map((i) => i.name)).toEqual(['idx_t_1'])
    expect(d.foreign_keys).toEqual([])
  })
})

// The structure editor's small rules: a column type split into the name the
// type list offers and its length / precision, blank rows, default names.
import type { DesignColumn, DesignForeignKey, DesignIndex, TableDesign } from '@/api'

export interface TypeParts {
  /** The type's name as the list offers it: "varchar", "character varying". */
  base: string
  /** What goes between the parentheses: "64", "10,2", "'a','b'". */
  length: string
  /** What follows them: " unsigned", "[]". */
  suffix: string
}

/** "varchar(64)" → varchar / 64; "numeric(10,2)[]" → numeric / 10,2 / []; "text" → text. */
export function splitType(type: string): TypeParts {
  const open = type.indexOf('(')
  const close = type.lastIndexOf(')')
  if (open < 0 || close < open) return { base: type.trim(), length: '', suffix: '' }
  return { base: type.slice(0, open).trim(), length: type.slice(open + 1, close), suffix: type.slice(close + 1) }
}

export function joinType(p: TypeParts): string {
  const length = p.length.trim()
  return `${p.base.trim()}${length ? `(${length})` : ''}${p.suffix}`
}

export function blankColumn(name: string): DesignColumn {
  return {
    name,
    original: '',
    type: '',
    nullable: true,
    default: '',
    auto_increment: false,
    identity_always: false,
    collation: '',
    on_update: '',
    comment: '',
  }
}

export function blankDesign(): TableDesign {
  return {
    columns: [],
    primary_key: [],
    primary_key_name: '',
    indexes: [],
    foreign_keys: [],
    engine: '',
    charset: '',
    collation: '',
    comment: '',
  }
}

/** The first of prefix_1, prefix_2, … that `taken` does not hold (ignoring case). */
export function freeName(prefix: string, taken: string[]): string {
  const used = new Set(taken.map((t) => t.toLowerCase()))
  for (let i = 1; ; i++) {
    const name = `${prefix}_${i}`
    if (!used.has(name.toLowerCase())) return name
  }
}

export function blankIndex(table: string, design: TableDesign): DesignIndex {
  const taken = [...design.indexes.map((i) => i.name), ...design.foreign_keys.map((f) => f.name)]
  return { name: freeName(`idx_${table || 'new'}`, taken), original: '', columns: [], unique: false, method: '', constraint: false }
}

export function blankForeignKey(table: string, design: TableDesign): DesignForeignKey {
  const taken = [...design.indexes.map((i) => i.name), ...design.foreign_keys.map((f) => f.name)]
  return {
    name: freeName(`fk_${table || 'new'}`, taken),
    original: '',
    columns: [],
    ref_schema: '',
    ref_table: '',
    ref_columns: [],
    on_delete: '',
    on_update: '',
  }
}

/**
 * A column renamed in the editor keeps its place in the primary key, the
 * indexes and the foreign keys that name it.
 */
export function renameColumnEverywhere(design: TableDesign, from: string, to: string) {
  const swap = (list: string[]) => list.map((c) => (c === from ? to : c))
  design.primary_key = swap(design.primary_key)
  for (const i of design.indexes) i.columns = swap(i.columns)
  for (const f of design.foreign_keys) f.columns = swap(f.columns)
}

/** A column removed in the editor leaves the keys and indexes that named it. */
export function dropColumnEverywhere(design: TableDesign, name: string) {
  design.primary_key = design.primary_key.filter((c) => c !== name)
  for (const i of design.indexes) i.columns = i.columns.filter((c) => c !== name)
  design.indexes = design.indexes.filter((i) => i.columns.length > 0)
  design.foreign_keys = design.foreign_keys.filter((f) => !f.columns.includes(name))
}

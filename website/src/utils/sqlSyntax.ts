// What the editor needs to know about the SQL text, read from CodeMirror's SQL
// syntax tree for the connection's dialect (strings, quoted names, comments and
// PostgreSQL dollar bodies are already tokens there, so a ';' inside them never
// splits a statement).
import type { SyntaxNode, Tree } from '@lezer/common'
import { MySQL, PostgreSQL, type SQLDialect } from '@codemirror/lang-sql'
import { isPostgresDialect } from './engines'

export function dialectFor(engine: string): SQLDialect {
  return isPostgresDialect(engine) ? PostgreSQL : MySQL
}

export function parseSql(text: string, engine: string): Tree {
  return dialectFor(engine).language.parser.parse(text)
}

export interface StatementSpan {
  /** Offsets in the whole text, the terminating ';' included. */
  from: number
  to: number
  /** The text to send: without surrounding blanks and the final ';'. */
  text: string
}

const NOISE = new Set(['LineComment', 'BlockComment', ';', '⚠'])

function children(node: SyntaxNode): SyntaxNode[] {
  const out: SyntaxNode[] = []
  for (let c = node.firstChild; c; c = c.nextSibling) out.push(c)
  return out
}

function keywords(node: SyntaxNode, text: string): string[] {
  return children(node)
    .filter((c) => c.name === 'Keyword')
    .map((c) => text.slice(c.from, c.to).toLowerCase())
}

/**
 * MySQL routines written without DELIMITER: the parser ends a statement at every
 * ';', also inside BEGIN … END. The depth of BEGIN/CASE against END tells
 * whether a CREATE statement's body is still open.
 */
function blockDepth(words: string[]): number {
  let depth = 0
  for (let i = 0; i < words.length; i++) {
    const w = words[i]
    if (w === 'begin' || w === 'case') depth++
    else if (w === 'end') {
      const next = words[i + 1]
      if (next === 'if' || next === 'loop' || next === 'while' || next === 'repeat') i++
      else depth--
    }
  }
  return depth
}

function cleanText(raw: string): string {
  return raw.trim().replace(/;\s*$/, '').trim()
}

/** The statements of the text in order; empty ones (only ';' or comments) are left out. */
export function statementSpans(tree: Tree, text: string, engine: string): StatementSpan[] {
  const spans: StatementSpan[] = []
  let open: { from: number; to: number; depth: number } | null = null
  for (const node of children(tree.topNode)) {
    if (node.name !== 'Statement') continue
    const meaningful = children(node).some((c) => !NOISE.has(c.name))
    if (!meaningful) continue
    const words = keywords(node, text)
    if (open) {
      open.to = node.to
      open.depth += blockDepth(words)
      if (open.depth <= 0) {
        spans.push({ from: open.from, to: open.to, text: cleanText(text.slice(open.from, open.to)) })
        open = null
      }
      continue
    }
    if (!isPostgresDialect(engine) && words[0] === 'create') {
      const depth = blockDepth(words)
      if (depth > 0) {
        open = { from: node.from, to: node.to, depth }
        continue
      }
    }
    spans.push({ from: node.from, to: node.to, text: cleanText(text.slice(node.from, node.to)) })
  }
  if (open) spans.push({ from: open.from, to: open.to, text: cleanText(text.slice(open.from, open.to)) })
  return spans
}

/**
 * The statement the cursor is in; between statements, the one that ends before
 * the cursor (the cursor usually rests right after a ';'), else the next one.
 */
export function statementAt(spans: StatementSpan[], pos: number): StatementSpan | null {
  let before: StatementSpan | null = null
  for (const s of spans) {
    if (pos >= s.from && pos <= s.to) return s
    if (s.to < pos) before = s
  }
  return before ?? spans.find((s) => s.from > pos) ?? null
}

/** The statement to run for a cursor position, parsed from the text alone. */
export function statementAtCursor(text: string, pos: number, engine: string): StatementSpan | null {
  return statementAt(statementSpans(parseSql(text, engine), text, engine), pos)
}

/**
 * 'update' or 'delete' when the statement changes every row of its table: no
 * WHERE at the statement's own level (one inside a subquery does not count).
 */
export function unguardedWrite(statement: string, engine: string): 'update' | 'delete' | null {
  const tree = parseSql(statement, engine)
  const stmt = children(tree.topNode).find((n) => n.name === 'Statement')
  if (!stmt) return null
  const words = keywords(stmt, statement)
  let verb = words[0]
  if (verb === 'with') verb = words.find((w) => w === 'select' || w === 'insert' || w === 'update' || w === 'delete')
  if (verb !== 'update' && verb !== 'delete') return null
  return words.includes('where') ? null : verb
}

export interface TableName {
  /** The database (MySQL) or schema (PostgreSQL) the name was qualified with. */
  qualifier?: string
  name: string
}

export interface TableRefs {
  /** Every table named after FROM, JOIN, UPDATE or INTO, in order. */
  tables: TableName[]
  /** Alias (as written, unquoted) → table. */
  aliases: Record<string, TableName>
}

function unquote(raw: string): string {
  const q = raw[0]
  if ((q === '"' || q === '`') && raw.length >= 2 && raw.endsWith(q)) return raw.slice(1, -1).split(q + q).join(q)
  return raw
}

function leaves(node: SyntaxNode, out: SyntaxNode[]) {
  for (let c = node.firstChild; c; c = c.nextSibling) {
    if (c.name === 'Parens' || c.name === 'Statement') leaves(c, out)
    else out.push(c)
  }
}

const TABLE_INTRO = new Set(['from', 'join', 'update', 'into'])
// Words that may follow a table name and are never its alias.
const NOT_ALIAS = new Set(['where', 'on', 'using', 'set', 'join', 'left', 'right', 'inner', 'outer', 'cross', 'full',
  'natural', 'group', 'order', 'limit', 'having', 'union', 'values', 'select', 'window', 'offset', 'for', 'straight_join'])

/** Tables and aliases of one statement, subqueries included: `from film f` gives f → film. */
export function tableRefs(statement: string, engine: string): TableRefs {
  const tree = parseSql(statement, engine)
  const toks: SyntaxNode[] = []
  leaves(tree.topNode, toks)
  const word = (n: SyntaxNode | undefined) => (n ? statement.slice(n.from, n.to) : '')
  const isName = (n: SyntaxNode | undefined) => !!n && (n.name === 'Identifier' || n.name === 'QuotedIdentifier')
  const refs: TableRefs = { tables: [], aliases: {} }
  let inList = false
  for (let i = 0; i < toks.length; i++) {
    const t = toks[i]!
    const w = word(t).toLowerCase()
    const starts = (t.name === 'Keyword' && TABLE_INTRO.has(w)) || (inList && t.name === 'Punctuation' && w === ',')
    if (t.name === 'Keyword' && !TABLE_INTRO.has(w) && w !== 'as') inList = false
    if (!starts) continue
    const target = toks[i + 1]
    let table: TableName | null = null
    if (target?.name === 'CompositeIdentifier') {
      const parts = children(target).filter(isName).map((p) => unquote(word(p)))
      if (parts.length >= 2) table = { qualifier: parts[parts.length - 2], name: parts[parts.length - 1]! }
    } else if (isName(target)) {
      table = { name: unquote(word(target)) }
    }
    if (!table) continue
    refs.tables.push(table)
    inList = w === 'from' || w === ','
    let j = i + 2
    if (toks[j]?.name === 'Keyword' && word(toks[j]).toLowerCase() === 'as') j++
    const alias = toks[j]
    if (isName(alias) && !NOT_ALIAS.has(word(alias).toLowerCase())) refs.aliases[unquote(word(alias))] = table
    i = j - 1
  }
  return refs
}

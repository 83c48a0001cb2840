import { computed, ref, shallowRef } from 'vue'
import { dataApi, errorMessage, schemaApi, type ColumnInfo, type RowPage, type TableRef } from '@/api'

export const PAGE_SIZES = [50, 100, 200, 500, 1000]

/** One table's paged, sorted, filtered rows and its column metadata. */
export function useRowsPage(connId: number, ref_: TableRef) {
  const page = ref(1)
  const pageSize = ref(100)
  const orderBy = ref<string | null>(null)
  const orderDir = ref<'asc' | 'desc'>('asc')
  const filter = ref('')
  const data = shallowRef<RowPage | null>(null)
  const columns = shallowRef<ColumnInfo[]>([])
  const loading = ref(false)
  const error = ref<string | null>(null)
  let inflight: AbortController | null = null

  const primaryKeys = computed(() => columns.value.filter((c) => c.primary_key).map((c) => c.name))
  const total = computed(() => data.value?.total ?? 0)

  async function loadColumns() {
    try {
      columns.value = await schemaApi.columns(connId, ref_)
    } catch (e) {
      error.value = errorMessage(e)
    }
  }

  async function load() {
    // A newer request (another page, sort) makes the older answer irrelevant.
    inflight?.abort()
    const ctrl = new AbortController()
    inflight = ctrl
    loading.value = true
    try {
      const res = await dataApi.rows(
        connId,
        {
          ...ref_,
          page: page.value,
          page_size: pageSize.value,
          order_by: orderBy.value ?? undefined,
          order_dir: orderBy.value ? orderDir.value : undefined,
          filter: filter.value.trim() || undefined,
        },
        ctrl.signal,
      )
      if (inflight !== ctrl) return
      data.value = res
      // The server clamps page and size; show what it actually used.
      page.value = res.page
      pageSize.value = res.page_size
      error.value = null
    } catch (e) {
      if (inflight !== ctrl) return
      error.value = errorMessage(e)
    } finally {
      if (inflight === ctrl) {
        loading.value = false
        inflight = null
      }
    }
  }

  function sortBy(column: string | null, dir: 'asc' | 'desc' = 'asc') {
    orderBy.value = column
    orderDir.value = dir
    page.value = 1
    return load()
  }

  function applyFilter(text: string) {
    filter.value = text
    page.value = 1
    return load()
  }

  function goTo(p: number) {
    page.value = p
    return load()
  }

  function setPageSize(n: number) {
    pageSize.value = n
    page.value = 1
    return load()
  }

  return {
    page,
    pageSize,
    orderBy,
    orderDir,
    filter,
    data,
    columns,
    primaryKeys,
    total,
    loading,
    error,
    load,
    loadColumns,
    sortBy,
    applyFilter,
    goTo,
    setPageSize,
  }
}

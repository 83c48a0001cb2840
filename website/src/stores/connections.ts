import { defineStore } from 'pinia'
import { ref } from 'vue'
import { connectionsApi, errorMessage, type ConnectionInput, type ConnectionView } from '@/api'

function byName(a: ConnectionView, b: ConnectionView) {
  const x = a.name.toLowerCase()
  const y = b.name.toLowerCase()
  return x < y ? -1 : x > y ? 1 : 0
}

/** The saved connections, shared by the side panel and the tabs. */
export const useConnectionsStore = defineStore('connections', () => {
  const list = ref<ConnectionView[]>([])
  const loading = ref(false)
  const error = ref<string | null>(null)
  /** The list has been fetched once. */
  const loaded = ref(false)

  async function load() {
    loading.value = true
    try {
      list.value = await connectionsApi.list()
      error.value = null
      loaded.value = true
    } catch (e) {
      error.value = errorMessage(e)
    } finally {
      loading.value = false
    }
  }

  function put(v: ConnectionView) {
    const i = list.value.findIndex((c) => c.id === v.id)
    if (i >= 0) list.value.splice(i, 1, v)
    else list.value.push(v)
    list.value.sort(byName)
  }

  async function create(input: ConnectionInput) {
    const v = await connectionsApi.create(input)
    put(v)
    return v
  }

  async function update(id: number, input: ConnectionInput) {
    const v = await connectionsApi.update(id, input)
    put(v)
    return v
  }

  async function remove(id: number) {
    await connectionsApi.remove(id)
    list.value = list.value.filter((c) => c.id !== id)
  }

  function byId(id: number) {
    return list.value.find((c) => c.id === id)
  }

  return { list, loading, error, loaded, load, create, update, remove, byId }
})

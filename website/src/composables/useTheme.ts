import { computed, ref, watchEffect } from 'vue'
import { useOsTheme } from 'naive-ui'

export type ThemeMode = 'auto' | 'light' | 'dark'
const KEY = 'lumio.theme'

function stored(): ThemeMode {
  try {
    const v = localStorage.getItem(KEY)
    if (v === 'light' || v === 'dark') return v
  } catch {
    /* storage blocked: follow the system */
  }
  return 'auto'
}

const mode = ref<ThemeMode>(stored())

/** Light/dark following the system unless the user picked one. */
export function useTheme() {
  const os = useOsTheme()
  const dark = computed(() => (mode.value === 'auto' ? os.value === 'dark' : mode.value === 'dark'))
  watchEffect(() => {
    document.documentElement.dataset.theme = dark.value ? 'dark' : 'light'
  })
  function setMode(m: ThemeMode) {
    mode.value = m
    try {
      if (m === 'auto') localStorage.removeItem(KEY)
      else localStorage.setItem(KEY, m)
    } catch {
      /* choice lasts for this page only */
    }
  }
  return { mode, dark, setMode }
}

// The list a side panel shows (skills, tasks): loaded each time the panel is
// shown, once the agent is up, and again on request.
import { useEffect, useState } from "react";
import { invoke } from "../native";
import { useAppStore } from "../store/appStore";

/**
 * Asks `command` for the list and hands it to `keep`; a failure goes to the
 * log under `failureText`. `loading` is true while an answer is awaited.
 */
export function usePanelList<T>(command: string, keep: (list: T[]) => void, failureText: string) {
  const [loading, setLoading] = useState(false);
  const load = async () => {
    setLoading(true);
    try {
      keep(await invoke<T[]>(command));
    } catch (e) {
      useAppStore.getState().addLog("error", failureText, e);
    } finally {
      setLoading(false);
    }
  };
  // The start-up loads the lists itself; a load before the agent is up
  // would only fail.
  const agentReady = useAppStore((st) => st.agentReady);
  useEffect(() => {
    if (!agentReady) return;
    void load();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [agentReady]);
  return { loading, load };
}

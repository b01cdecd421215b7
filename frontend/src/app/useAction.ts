// One user action at a time: busy while it runs, and its failure as the user reads it.
import { useCallback, useState } from "react";
import type { Language } from "../startup/screen";
import { errorText } from "./errorText";

export function useAction(language: Language) {
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const run = useCallback(async (work: () => Promise<void>) => {
    setBusy(true);
    try {
      await work();
      setFailure(null);
    } catch (error) {
      setFailure(errorText(error, language));
    } finally {
      setBusy(false);
    }
  }, [language]);
  return { busy, failure, setFailure, run };
}

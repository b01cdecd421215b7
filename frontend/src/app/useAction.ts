// One user action at a time: busy while it runs, and its failure as the user reads it.
import { useCallback, useState } from "react";
import type { Language } from "../startup/screen";
import { errorText } from "./errorText";

// `text`: how the failure reads, where the action's place words it its own way.
export function useAction(language: Language, text: (error: unknown, language: Language) => string = errorText) {
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const run = useCallback(async (work: () => Promise<void>) => {
    setBusy(true);
    try {
      await work();
      setFailure(null);
    } catch (error) {
      setFailure(text(error, language));
    } finally {
      setBusy(false);
    }
  }, [language, text]);
  return { busy, failure, setFailure, run };
}

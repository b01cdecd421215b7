// Closes an open menu as menus close: on Escape, and on a press anywhere outside it.
import { type RefObject, useEffect } from "react";

export function useDismiss(menu: RefObject<HTMLElement | null>, open: boolean, close: () => void): void {
  useEffect(() => {
    if (!open) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") close();
    };
    const onPress = (event: MouseEvent) => {
      if (!menu.current?.contains(event.target as Node)) close();
    };
    document.addEventListener("keydown", onKey);
    document.addEventListener("mousedown", onPress);
    return () => {
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("mousedown", onPress);
    };
    // The menu and its closing stay the same while it is open.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);
}

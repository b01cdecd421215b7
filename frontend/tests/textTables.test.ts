// The page's tables: every key in both languages, the English without a Chinese character and
// the Chinese written in Chinese.
import { expect, it } from "vitest";
import { t, textKeys } from "../src/i18n";

const HAN = /\p{Script=Han}/u;
// Marks that only Chinese writing uses: a name alone, such as "OpenStreetMap（Overpass）".
const CHINESE_MARKS = /[\u3000-\u303f\uff01-\uff5e]/u;
// The preview's label outside the shell is the system's own text in every language.
// Read in both languages on purpose: the language item, so a user on the wrong page finds it.
const SAME_IN_BOTH = new Set(["preview", "languageBilingual"]);

it("has every key in both languages, each written in its own", () => {
  const keys = textKeys();
  expect(keys.length).toBeGreaterThan(0);
  const wrong = keys.flatMap((key) => {
    const en = t("en", key);
    const zh = t("zh-CN", key);
    const faults: string[] = [];
    if (!en.trim() || !zh.trim()) faults.push(`${key}: empty`);
    if (SAME_IN_BOTH.has(key)) return faults;
    if (HAN.test(en)) faults.push(`${key}: English "${en}"`);
    if (!HAN.test(zh) && !CHINESE_MARKS.test(zh)) faults.push(`${key}: Chinese "${zh}"`);
    return faults;
  });
  expect(wrong).toEqual([]);
});

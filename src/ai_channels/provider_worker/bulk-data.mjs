// Bulk data in tool results: long coordinate pages are replaced by a short summary before
// they reach a chat-form provider; the receipts keep the original.
const PAIR = /[-+]?\d+(?:\.\d+)?(?:e[-+]?\d+)?\s*,\s*[-+]?\d+(?:\.\d+)?(?:e[-+]?\d+)?/gi;
const NOTICE =
  'This historical coordinate page is omitted from model context. The complete original MCP receipt remains on this device. Export its original JSON using executionId, then use local tools on that file. This is metadata, not the complete geometry or evidence that the whole result was reviewed.';

export function compactGeometryToolOutput(output) {
  if (typeof output !== 'string') return output;
  let parsed;
  try {
    parsed = JSON.parse(output);
  } catch {
    return output;
  }
  if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return output;
  const wrapped = Object.prototype.hasOwnProperty.call(parsed, 'result');
  const page = wrapped ? parsed.result : parsed;
  if (!page || typeof page !== 'object' || page.paged !== true || typeof page.executionId !== 'string' ||
      typeof page.content !== 'string') return output;
  const pairs = page.content.match(PAIR);
  if (!pairs || pairs.length < 64) return output;
  const summary = {
    bulkData: true,
    legacyGeometryPage: true,
    executionId: page.executionId,
    totalChars: page.totalChars,
    retainedLocally: true,
    requiresLocalProcessing: true,
    exportTool: 'mcp_result_export',
    notice: NOTICE,
  };
  return JSON.stringify(wrapped ? { ...parsed, result: summary } : summary);
}

// A value as one line: scalars as they are, anything else as JSON.
export function plainValue(value: unknown): string {
  if (value === null || value === undefined) return "";
  return typeof value === "object" ? JSON.stringify(value) : String(value);
}

// Records as a table: one column per key, one row per record.
export function RecordsTable({
  className,
  columns,
  records,
  cell = plainValue,
}: {
  className?: string;
  columns: string[];
  records: Record<string, unknown>[];
  cell?(value: unknown): string;
}) {
  return (
    <table className={className}>
      <thead>
        <tr>
          {columns.map((c) => (
            <th key={c}>{c}</th>
          ))}
        </tr>
      </thead>
      <tbody>
        {records.map((r, i) => (
          <tr key={i}>
            {columns.map((c) => (
              <td key={c}>{cell(r[c])}</td>
            ))}
          </tr>
        ))}
      </tbody>
    </table>
  );
}

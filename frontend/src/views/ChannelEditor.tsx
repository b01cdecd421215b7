// Adding or editing one channel: its address, protocol, key (never the stored one), the
// provider's model list read on request, and the models the channel offers.
import { useState } from "react";
import { errorText } from "../app/errorText";
import { type Language, t } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import { type ChannelForm, type ChannelModel, type ChannelViewRecord, PROTOCOLS, PROTOCOL_TEXTS, type Protocol, channelDraft, channelProbe, newModel } from "./models";

interface Props {
  language: Language;
  call: CommandCall;
  initial: ChannelForm;
  keyStored: boolean;
  onSaved: (saved: ChannelViewRecord) => void;
  onCancel: () => void;
}

export function ChannelEditor({ language, call, initial, keyStored, onSaved, onCancel }: Props) {
  const [form, setForm] = useState<ChannelForm>(initial);
  const [catalogue, setCatalogue] = useState<string[] | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const run = async (action: () => Promise<void>) => {
    setBusy(true);
    try {
      await action();
      setFailure(null);
    } catch (error) {
      setFailure(errorText(error, language));
    } finally {
      setBusy(false);
    }
  };
  const readCatalogue = () =>
    run(async () => {
      const answer = await call<{ models: { id: string }[] }>("ai_channel_probe", { probe: channelProbe(form) });
      setCatalogue(answer.models.map((m) => m.id));
    });
  const save = () =>
    run(async () => {
      const saved = await call<ChannelViewRecord>("ai_channel_save", { draft: channelDraft(form) });
      setForm({ ...form, apiKey: "" });
      onSaved(saved);
    });
  const setModel = (index: number, change: Partial<ChannelModel>) =>
    setForm({ ...form, models: form.models.map((m, i) => (i === index ? { ...m, ...change } : m)) });
  const addModel = (id: string) => {
    if (!form.models.some((m) => m.id === id)) setForm({ ...form, models: [...form.models, newModel(id)] });
  };

  return (
    <div className="plan-form channel-editor">
      <label>
        {t(language, "channelName")}
        <input value={form.name} onChange={(e) => setForm({ ...form, name: e.target.value })} />
      </label>
      <label>
        {t(language, "channelBaseUrl")}
        <input value={form.baseUrl} placeholder="https://api.example.com/v1" onChange={(e) => setForm({ ...form, baseUrl: e.target.value })} />
      </label>
      <label>
        {t(language, "channelProtocol")}
        <select value={form.protocol} onChange={(e) => setForm({ ...form, protocol: e.target.value as Protocol })}>
          {PROTOCOLS.map((p) => (
            <option key={p} value={p}>
              {t(language, PROTOCOL_TEXTS[p])}
            </option>
          ))}
        </select>
      </label>
      <label>
        {t(language, "channelKey")}
        <input
          type="password"
          autoComplete="off"
          value={form.apiKey}
          placeholder={keyStored ? t(language, "channelKeyKept") : ""}
          onChange={(e) => setForm({ ...form, apiKey: e.target.value })}
        />
      </label>
      <label className="inline">
        <input type="checkbox" checked={form.enabled} onChange={(e) => setForm({ ...form, enabled: e.target.checked })} />
        {t(language, "channelEnabled")}
      </label>
      <div className="panel-actions">
        <button type="button" disabled={busy} onClick={() => void readCatalogue()}>
          {t(language, "readModelList")}
        </button>
      </div>
      {catalogue && (
        <ul className="model-catalogue" aria-label={t(language, "modelCatalogue")}>
          {catalogue.length === 0 && <li>{t(language, "noModels")}</li>}
          {catalogue.map((id) => (
            <li key={id}>
              <button type="button" data-model-id={id} disabled={form.models.some((m) => m.id === id)} onClick={() => addModel(id)}>
                + {id}
              </button>
            </li>
          ))}
        </ul>
      )}
      <ul className="channel-models" aria-label={t(language, "channelModelsOffered")}>
        {form.models.map((m, index) => (
          <li key={index} data-model-row={m.id}>
            <label>
              {t(language, "modelId")}
              <input value={m.id} onChange={(e) => setModel(index, { id: e.target.value })} />
            </label>
            <label>
              {t(language, "modelName")}
              <input value={m.name} onChange={(e) => setModel(index, { name: e.target.value })} />
            </label>
            <label>
              {t(language, "contextWindow")}
              <input type="number" value={m.contextWindow} onChange={(e) => setModel(index, { contextWindow: Number(e.target.value) })} />
            </label>
            <label>
              {t(language, "maxOutputTokens")}
              <input type="number" value={m.maxOutputTokens} onChange={(e) => setModel(index, { maxOutputTokens: Number(e.target.value) })} />
            </label>
            <label className="inline">
              <input
                type="checkbox"
                checked={m.inputModalities.includes("image")}
                onChange={(e) => setModel(index, { inputModalities: e.target.checked ? ["text", "image"] : ["text"] })}
              />
              {t(language, "imageInput")}
            </label>
            <button type="button" onClick={() => setForm({ ...form, models: form.models.filter((_, i) => i !== index) })}>
              {t(language, "remove")}
            </button>
          </li>
        ))}
      </ul>
      <div className="panel-actions">
        <button type="button" onClick={() => addModel(`model-${form.models.length + 1}`)}>
          {t(language, "addModel")}
        </button>
      </div>
      {failure && (
        <p className="panel-error" role="alert">
          {failure}
        </p>
      )}
      <div className="panel-actions">
        <button type="button" className="app-primary" disabled={busy} onClick={() => void save()}>
          {t(language, "save")}
        </button>
        <button type="button" onClick={onCancel}>
          {t(language, "cancel")}
        </button>
      </div>
    </div>
  );
}

// The models view: the user's channels with their usage, the sponsored channels, and the
// account's default model (`ai_channels_list`, `ai_channel_save`, `ai_channel_remove`,
// `ai_sponsors_refresh`, `ai_sponsor_open_website`, `ai_model_select`), and what a saved
// channel's provider offers, read with the stored settings and key (`ai_channel_models`). Where
// the account's service has no hosted model it says so, offers the kinds of channel to add,
// and makes the first channel saved the default model.
import { RemoveButton } from "../app/ConfirmRow";
import { useCallback, useEffect, useState } from "react";
import { errorText } from "../app/errorText";
import { type Language, t, tf } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import { ChannelEditor } from "./ChannelEditor";
import { AI_CHANNELS_CHANGED_EVENT, raise } from "../app/pageEvents";
import { HostedModelsNotice } from "./HostedModelsNotice";
import { type ChannelKind, kindForm, useHostedModels } from "./hostedModels";
import {
  type ChannelForm,
  type ChannelList,
  type ChannelViewRecord,
  EMPTY_FORM,
  PROTOCOL_TEXTS,
  channelDraft,
  channelUsage,
  formOf,
  modelChoices,
} from "./models";

interface Props {
  language: Language;
  call: CommandCall;
  // A new channel of this kind to open in the editor.
  start?: ChannelKind | null;
  onStarted?: () => void;
}

export function ModelsView({ language, call, start = null, onStarted }: Props) {
  const [list, setList] = useState<ChannelList | null>(null);
  const [editing, setEditing] = useState<{ form: ChannelForm; keyStored: boolean } | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  // The provider's model ids by channel, once read.
  const [offered, setOffered] = useState<Record<string, string[]>>({});

  const hostedOffered = useHostedModels(call);

  const reload = useCallback(() => {
    call<ChannelList>("ai_channels_list").then(setList, (error) => setFailure(errorText(error, language)));
  }, [call]);
  useEffect(reload, [reload]);

  const startWith = (kind: ChannelKind) => setEditing({ form: kindForm(kind), keyStored: false });
  useEffect(() => {
    if (!start) return;
    startWith(start);
    onStarted?.();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [start]);

  const act = async (command: string, args: Record<string, unknown>) => {
    try {
      await call(command, args);
      setFailure(null);
      if (command === "ai_channel_save" || command === "ai_channel_remove") raise(AI_CHANNELS_CHANGED_EVENT);
    } catch (error) {
      setFailure(errorText(error, language));
    }
    reload();
  };

  // Without hosted models the default would never answer: the first model saved takes its place.
  const saved = async (channel: ChannelViewRecord) => {
    setEditing(null);
    const first = channel.models[0];
    if (hostedOffered === false && list?.default.channelId === "hosted" && channel.enabled && first)
      await act("ai_model_select", { conversationId: "default", channelId: channel.id, modelId: first.id });
    else reload();
    raise(AI_CHANNELS_CHANGED_EVENT);
  };

  const readModels = async (channelId: string) => {
    try {
      const catalogue = await call<{ models: { id: string }[] }>("ai_channel_models", { channelId });
      setOffered((o) => ({ ...o, [channelId]: catalogue.models.map((m) => m.id) }));
      setFailure(null);
    } catch (error) {
      setFailure(errorText(error, language));
    }
  };

  if (editing)
    return (
      <ChannelEditor
        language={language}
        call={call}
        initial={editing.form}
        keyStored={editing.keyStored}
        onSaved={(channel) => void saved(channel)}
        onCancel={() => setEditing(null)}
      />
    );

  // Nothing to act on until the first read settles: controls shown earlier would move under
  // the pointer when the list arrives.
  if (!list && !failure) return <p className="workspace-empty">{t(language, "loadingList")}</p>;

  const choices = list ? modelChoices(list, hostedOffered === false ? t(language, "hostedModelsLabel") : undefined) : [];
  const current = list ? `${list.default.channelId}/${list.default.modelId}` : "";
  // Without hosted models the notice holds until a channel's model is the default, and the
  // sponsored channels, which come from the same service, are shown only when it lists some.
  const noticeHolds = hostedOffered === false && list?.default.channelId === "hosted";
  const sponsorsShown = hostedOffered !== false || (list?.sponsors.length ?? 0) > 0;
  return (
    <div className="models-view">
      {noticeHolds && <HostedModelsNotice language={language} onAdd={startWith} />}
      {list && (
        <label className="default-model">
          {t(language, "defaultModel")}
          <select
            value={current}
            onChange={(e) => {
              const choice = choices.find((c) => c.value === e.target.value);
              if (choice) void act("ai_model_select", { conversationId: "default", ...choice.selection });
            }}
          >
            {!choices.some((c) => c.value === current) && <option value={current}>{current}</option>}
            {choices.map((c) => (
              <option key={c.value} value={c.value}>
                {c.label}
              </option>
            ))}
          </select>
        </label>
      )}
      <h3>{t(language, "myChannels")}</h3>
      {list?.channels.length === 0 && <p className="workspace-empty">{t(language, "noChannels")}</p>}
      <ul className="source-list channel-list">
        {list?.channels.map((c) => {
          const used = channelUsage(list.usage, c.id);
          return (
            <li key={c.id} data-channel-id={c.id}>
              <strong translate="no">{c.name}</strong>
              <small>
                {PROTOCOL_TEXTS[c.protocol] ? t(language, PROTOCOL_TEXTS[c.protocol]) : c.protocol} · <span translate="no">{c.baseUrl}</span>
              </small>
              <small>
                <span translate="no">{c.models.map((m) => m.id).join(", ")}</span> · {used.requests} {t(language, "requests")} ·{" "}
                {tf(language, "channelTokens", { count: used.tokens })}
                {c.keyConfigured ? ` · ${t(language, "credentialStored")}` : ""}
              </small>
              <div className="panel-actions">
                <label className="inline">
                  <input
                    type="checkbox"
                    checked={c.enabled}
                    onChange={(e) => void act("ai_channel_save", { draft: channelDraft({ ...formOf(c), enabled: e.target.checked }) })}
                  />
                  {t(language, "channelEnabled")}
                </label>
                <button type="button" onClick={() => setEditing({ form: formOf(c), keyStored: c.keyConfigured })}>
                  {t(language, "edit")}
                </button>
                <button type="button" onClick={() => void readModels(c.id)}>
                  {t(language, "channelModelsRead")}
                </button>
                <RemoveButton language={language} label="remove" onRemove={() => void act("ai_channel_remove", { channelId: c.id })} />
              </div>
              {offered[c.id] &&
                (offered[c.id].length === 0 ? (
                  <small>{t(language, "channelModelsNone")}</small>
                ) : (
                  <ul className="channel-offered" aria-label={t(language, "channelModels")}>
                    {offered[c.id].map((id) => (
                      <li key={id}>
                        <code>{id}</code>
                      </li>
                    ))}
                  </ul>
                ))}
            </li>
          );
        })}
        {list?.unreadableChannelIds?.map((id) => (
          <li key={id} data-channel-id={id}>
            <strong>{t(language, "channelUnreadable")}</strong>
            <div className="panel-actions">
              <RemoveButton language={language} label="remove" onRemove={() => void act("ai_channel_remove", { channelId: id })} />
            </div>
          </li>
        ))}
      </ul>
      <div className="panel-actions">
        <button type="button" onClick={() => setEditing({ form: { ...EMPTY_FORM }, keyStored: false })}>
          {t(language, "addChannel")}
        </button>
      </div>
      {sponsorsShown && (
        <>
          <h3>{t(language, "sponsoredChannels")}</h3>
          {list && list.sponsors.length === 0 && <p className="workspace-empty">{t(language, "noSponsors")}</p>}
          <ul className="source-list sponsor-list">
            {list?.sponsors.map((s) => (
              <li key={s.id} data-sponsor-id={s.id}>
                <strong>{s.name}</strong>
                <small>{s.description}</small>
                <small>{s.models.map((m) => m.name).join(", ")}</small>
                {s.website && (
                  <div className="panel-actions">
                    <button type="button" onClick={() => void act("ai_sponsor_open_website", { id: s.id })}>
                      {t(language, "sponsorWebsite")}
                    </button>
                  </div>
                )}
              </li>
            ))}
          </ul>
          <div className="panel-actions">
            <button type="button" onClick={() => void act("ai_sponsors_refresh", { force: true })}>
              {t(language, "refreshSponsors")}
            </button>
            {list?.sponsorsUpdatedAt && <small>{list.sponsorsUpdatedAt}</small>}
          </div>
        </>
      )}
      {failure && (
        <p className="panel-error" role="alert">
          {failure}
        </p>
      )}
    </div>
  );
}

// Said where a model is chosen when the account's service offers no hosted model: add a model
// channel of one of the kinds the program speaks.
import { type Language, type TextKey, t } from "../i18n";
import { CHANNEL_KINDS, type ChannelKind } from "./hostedModels";

const KIND_TEXTS: Record<ChannelKind, TextKey> = {
  openai: "channelKindOpenai",
  anthropic: "channelKindAnthropic",
  gemini: "channelKindGemini",
  ollama: "channelKindOllama",
};

export function HostedModelsNotice({ language, onAdd }: { language: Language; onAdd: (kind: ChannelKind) => void }) {
  return (
    <div className="hosted-models-notice" role="note" data-notice="hosted-models">
      <p>{t(language, "hostedModelsUnavailable")}</p>
      <div className="panel-actions">
        {CHANNEL_KINDS.map((kind) => (
          <button key={kind} type="button" data-channel-kind={kind} onClick={() => onAdd(kind)}>
            {t(language, KIND_TEXTS[kind])}
          </button>
        ))}
      </div>
    </div>
  );
}

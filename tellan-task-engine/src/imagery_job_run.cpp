// The imagery job run: checks, job context, the download, ledger writes, end state.
#include "tellan/task_engine/imagery_job_run.hpp"

#include <cstdio>
#include <tuple>
#include <filesystem>

#include "tellan/core/acquisition_observer.hpp"
#include "tellan/core/imagery/source_template.hpp"
#include "tellan/task_engine/imagery_planning.hpp"
#include "tellan/task_engine/jobs.hpp"
#include "tellan/task_engine/plan_store.hpp"

namespace tellan::task_engine {
namespace {

// What decides whether a diagnostic snapshot is written again: the phase, each source's last
// status and last error status, and the number of volumes in the storage report.
// The failed try on record counts by its source, number, cause and whether it is retried, so
// tiles failing side by side in one round write one snapshot.
struct DiagnosticKey {
    std::string phase;
    std::vector<std::pair<std::optional<std::uint16_t>, std::optional<std::uint16_t>>> statuses;
    std::size_t volumes = 0;
    // Empty until a try is on record. The last member says only whether a retry is planned, so a
    // shifted retry time alone does not change the key.
    std::optional<std::tuple<std::uint64_t, std::uint32_t, std::optional<core::NetworkCause>, std::optional<std::uint16_t>, bool>>
        attempt;
    friend bool operator==(const DiagnosticKey&, const DiagnosticKey&) = default;
};

DiagnosticKey diagnostic_key(const core::AcquisitionDiagnostic& d) {
    DiagnosticKey key{d.phase, {}, d.storage.size(), std::nullopt};
    for (const auto& source : d.sources) key.statuses.emplace_back(source.http_status, source.last_rejection_status);
    if (const auto& a = d.last_attempt) key.attempt.emplace(a->source, a->attempt, a->cause, a->http_status, a->retry_at.has_value());
    return key;
}


using core::CoreError;
using core::CoreResult;

// Tries of an end-state write before the run gives up on it.
constexpr int kEndStateTries = 3;

// Carries over the code and message only; the HTTP status, phase and diagnostic that a core error
// can hold are not filled from here.
CoreError core_error(const CommandError& e) { return CoreError(e.code, e.message); }

// The states a run may start from. Downloading and processing are included, so a job still
// recorded in one of them can be run again; a paused job is refused until its state has changed.
bool downloading_state(JobState s) {
    return s == JobState::queued || s == JobState::downloading || s == JobState::processing;
}

// Translates a plan into the request for the download. Formats split two ways: GeoTIFF and MBTiles
// become flags, while the others are listed in the order the plan holds them.
core::ImageryJobRequest run_description(const Plan& plan, const std::vector<HttpSource>& overlays) {
    const auto& spec = plan.spec;
    // A plan without export options runs with the defaults of the type, so the code below need not
    // test for them.
    const ExportOptions options = spec.exportOptions.value_or(ExportOptions{});
    core::ImageryJobRequest r;
    r.sourceName = plan.sourceName;
    r.tileGrids = plan.tileGrids;
    for (auto f : spec.outputFormats) {
        switch (f) {
            case OutputFormat::geotiff: r.wantsGeotiff = true; break;
            case OutputFormat::mbtiles: r.wantsMbtiles = true; break;
            case OutputFormat::png: r.tileFormats.push_back(core::TileFormat::png); break;
            case OutputFormat::jpeg: r.tileFormats.push_back(core::TileFormat::jpeg); break;
            case OutputFormat::gpkg: r.tileFormats.push_back(core::TileFormat::gpkg); break;
            case OutputFormat::tiles: r.tileFormats.push_back(core::TileFormat::tiles); break;
        }
    }
    r.overlays = options.overlaySources;
    r.overlaySources = overlays;
    r.targetCrs = options.targetCrs;
    r.reuseVerifiedCache = options.reuseVerifiedCache;
    r.cacheOnly = options.cacheOnly;
    r.wantsElevationEncoding = options.elevationEncoding.has_value();
    r.jpegQuality = options.jpegQuality;
    switch (options.compression) {
        case TiffCompression::none: r.compression = core::TiffCompression::none; break;
        case TiffCompression::lzw: r.compression = core::TiffCompression::lzw; break;
        case TiffCompression::deflate: r.compression = core::TiffCompression::deflate; break;
    }
    r.buildPyramid = options.buildPyramid;
    r.generateSidecars = options.generateSidecars;
    r.outputDirectory = spec.outputDirectory;
    r.boundary = spec.boundary;
    r.timeLimit = imagery_run_time_limit(plan.totalTiles);
    r.bounds = spec.bounds;
    r.maxTiles = spec.limits.maxTiles;
    r.maxDecodedRgbaBytes = spec.limits.maxDecodedRgbaBytes;
    return r;
}

// Moves the job to its end state. A failed write is tried again and, when it keeps failing,
// reported on standard error: the job must not be left "downloading" without a task.
Result<Job> write_end_state(Ledger& ledger, const JobEventContext& ctx, JobState to,
                            std::optional<std::string_view> code, std::optional<core::FailureDiagnostic> diagnostic) {
    // A placeholder error; the loop runs at least once and replaces it.
    Result<Job> moved = std::unexpected(CommandError());
    for (int attempt = 0; attempt < kEndStateTries; ++attempt) {
        // The tries follow each other without a wait. Each one starts from the state that the
        // event sink last stored in ctx and takes a fresh time.
        moved = ledger_transition_job(ledger, ctx.job_id, ctx.job.state, to, code, ctx.clock(), diagnostic);
        if (moved) return moved;
    }
    std::fprintf(stderr, "imagery job %s: end state not recorded: %s: %s\n", ctx.job_id.c_str(),
                 moved.error().code.c_str(), moved.error().message.c_str());
    return moved;
}

}  // namespace

// Allows 1800 seconds plus two for each tile, so 1,000 tiles get 3,800 seconds. The result is
// capped at the whole seconds that fit in a nanosecond count.
std::chrono::nanoseconds imagery_run_time_limit(std::uint64_t total_tiles) {
    using std::chrono::nanoseconds;
    constexpr std::uint64_t kMaxSeconds = static_cast<std::uint64_t>(nanoseconds::max().count() / 1'000'000'000);
    // Comparing with half the remaining room avoids doubling a huge tile count, which could wrap
    // round to a short limit.
    const std::uint64_t extra = total_tiles > (kMaxSeconds - 1800) / 2 ? kMaxSeconds - 1800 : total_tiles * 2;
    return std::chrono::seconds(static_cast<std::int64_t>(1800 + extra));
}

// Writes one acquisition event to the ledger. A returned error tells the caller to stop:
// cancellation is tested before any write, a pause only after the event has been recorded. When
// both flags are set at the start, cancellation therefore wins.
CoreResult<void> job_event_sink(JobEventContext& ctx, const core::AcquisitionEvent& event) {
    using Kind = core::AcquisitionEvent::Kind;
    if (ctx.cancel && ctx.cancel->load()) return core::core_fail("CANCELLED", "Download cancelled");
    auto write_pending = [&]() -> Result<void> {
        if (!ctx.pending) return {};
        auto [completed, total] = *ctx.pending;
        // Cleared before the write, so a count whose write fails is not offered again.
        ctx.pending.reset();
        return ledger_record_progress(*ctx.ledger, ctx.job_id, completed, total, ctx.clock());
    };
    Result<void> written;
    switch (event.kind) {
        case Kind::stage: {
            // Stage 0 is the download itself; any other stage counts as processing.
            const JobState wanted = event.stage != 0 ? JobState::processing : JobState::downloading;
            if (ctx.job.state != wanted) {
                // The held count goes in before the transition, so the ledger receives it ahead of
                // the new state. A failure leaves the switch and is returned below.
                if (written = write_pending(); !written) break;
                auto moved = ledger_transition_job(*ctx.ledger, ctx.job_id, ctx.job.state, wanted, std::nullopt, ctx.clock());
                if (!moved) {
                    written = std::unexpected(moved.error());
                    break;
                }
                // Later transitions name ctx.job.state as their starting state, so the context
                // must follow each move.
                ctx.job = std::move(*moved);
            }
            // Stages are recorded only for output in a coordinate system other than EPSG:3857.
            // Stage 2 is then "reprojecting" and other nonzero stages are "assembling".
            if (event.stage != 0 && ctx.target_crs && *ctx.target_crs != "EPSG:3857")
                written = ledger_record_processing_stage(*ctx.ledger, ctx.job_id,
                                                         event.stage == 2 ? "reprojecting" : "assembling", ctx.clock());
            break;
        }
        case Kind::progress:
            // A resumed run counts from the start again. With 40 tiles already in the ledger,
            // events 1 to 40 are dropped unless one is the final count, so recorded progress does
            // not run backwards.
            if (event.completed <= ctx.counted_before && event.completed != event.total) break;
            // Limits ledger writes to the first ten counts, every sixteenth and the last. Of 100
            // tiles, 1 to 10, 16, 32 and so on up to 96, and 100 are written at once; 97 to 99 are
            // held.
            if (event.completed <= 10 || event.completed % 16 == 0 || event.completed == event.total) {
                // The count being written is newer than the held one, which would otherwise be
                // written later and set progress back.
                ctx.pending.reset();
                written = ledger_record_progress(*ctx.ledger, ctx.job_id, event.completed, event.total, ctx.clock());
            } else {
                // Only the newest count is held. It is written at the next state change or when
                // the run ends, unless a direct write replaces it first.
                ctx.pending = std::pair{event.completed, event.total};
            }
            break;
        case Kind::diagnostic:
            written = ledger_record_processing_diagnostic(*ctx.ledger, ctx.job_id, event.diagnostic, ctx.clock());
            break;
        case Kind::attempt:
            // The try is in the diagnostic snapshot written before this event.
            break;
    }
    if (!written) return std::unexpected(core_error(written.error()));
    if (ctx.pause && ctx.pause->load())
        return core::core_fail("PAUSED", "Download paused after saving the tile checkpoint");
    return {};
}

// Takes a runnable job to its end: checks that the approved plan still holds, downloads or accepts
// existing output, then records the outcome. A failed, paused or cancelled run returns an error
// even when its state was recorded properly; a job is returned only after verification has been
// settled.
CoreResult<Job> imagery_job_run(Ledger& ledger, const ImageryJobRunInputs& in) {
    auto found = ledger_job_get(ledger, in.job_id);
    if (!found) return std::unexpected(core_error(found.error()));
    if (!*found) return core::core_fail("JOB_NOT_FOUND", "Job was not found");
    Job job = std::move(**found);
    if (!downloading_state(job.state)) return core::core_fail("JOB_STATE_CONFLICT", "Job is not runnable");
    auto stored = ledger_plan_get(ledger, job.planId);
    if (!stored) return std::unexpected(core_error(stored.error()));
    if (!*stored) return core::core_fail("PLAN_NOT_FOUND", "Plan was not found");

    // Records the failure and still returns the original error; if the transition fails, the
    // caller gets the ledger's error instead. It starts from job.state, so it suits only the
    // checks made before the download.
    auto mark_failed = [&](const CommandError& e) -> CoreResult<Job> {
        auto moved = ledger_transition_job(ledger, in.job_id, job.state, JobState::failed, e.code, in.started_at);
        if (!moved) return std::unexpected(core_error(moved.error()));
        return std::unexpected(core_error(e));
    };
    // The stored spec is planned again against the source as registered now. A changed spec
    // result, descriptor or policy version shows up as a different plan hash.
    auto plan = plan_task_spec((*stored)->plan.spec, in.registered.descriptor, in.started_at);
    if (!plan) return mark_failed(plan.error());
    const auto& reg = in.registered.endpoint;
    // The hash covers the descriptor, while the remaining comparisons tie the resolved source,
    // which the download uses, to the registered endpoint and to the descriptor's revision. One
    // difference is enough to make the plan stale.
    const bool fresh = plan->planHash == job.planHash && in.resolved.id == reg.id && in.resolved.name == reg.name &&
                       in.resolved.attribution == reg.attribution && in.resolved.license == reg.license &&
                       in.resolved.tileSize == reg.tileSize &&
                       core::source_fingerprint(in.resolved) == in.registered.descriptor.configRevision &&
                       in.resolved.scheme == reg.scheme;
    if (!fresh) return mark_failed({"PLAN_STALE", "Source or approved plan changed before execution"});

    auto cache_folder = in.services.cache_location(ledger.path);
    if (!cache_folder) return std::unexpected(core_error(cache_folder.error()));
    core::ImageryRun run;
    run.proxy = in.proxy;
    run.overlay_proxies = in.overlay_proxies;
    run.resolve = in.resolve;
    run.extra_ca_file = in.extra_ca_file;
    run.request = run_description(*plan, in.overlays);
    run.source = in.resolved;
    run.token = in.token;
    run.overlay_tokens = in.overlay_tokens;
    run.cancel = in.cancel;
    run.pause = in.pause;
    run.cache = core::JobCacheBinding{*cache_folder, in.job_id, job.planHash};
    run.concurrency = kImageryDownloadConcurrency;
    run.reprojection_available = in.reprojection_available;
    run.reproject = in.reproject;
    run.history = in.history;

    // A queued job, or one left in processing, is moved to downloading first; a job already there
    // needs no transition.
    if (job.state != JobState::downloading) {
        auto moved = ledger_transition_job(ledger, in.job_id, job.state, JobState::downloading, std::nullopt, in.started_at);
        if (!moved) return std::unexpected(core_error(moved.error()));
        job = std::move(*moved);
    }
    JobEventContext ctx{in.cancel, in.pause, &ledger, in.job_id, job, std::nullopt, run.request.targetCrs};
    // Read before the first event, because the sink uses this number to recognise counts that an
    // earlier run has already recorded.
    if (auto counted = ledger_completed_tiles(ledger, in.job_id); counted) ctx.counted_before = *counted;
    else return std::unexpected(core_error(counted.error()));

    CoreResult<core::Manifest> outcome = std::unexpected(CoreError());
    std::error_code ec;
    // Existing output is verified instead of downloaded again, which lets a job whose files were
    // finished earlier go on to verification. If the existence test itself fails, it yields false
    // and the download branch is taken.
    if (std::filesystem::exists(run.request.outputDirectory, ec)) {
        auto verified = in.services.verify_bundle(run.request.outputDirectory);
        if (!verified) outcome = std::unexpected(core_error(verified.error()));
        else if (auto owned = artifact_identity_check(in.job_id, *verified, plan->spec); !owned)
            outcome = std::unexpected(CoreError("OUTPUT_CONFLICT", "Output belongs to another job"));
        else if (auto crs = artifact_crs_check(*verified, plan->spec); !crs)
            outcome = std::unexpected(core_error(crs.error()));
        else outcome = std::move(*verified);
    } else {
        auto observer = core::acquisition_observer_new(in.resolved, in.overlays);
        std::optional<DiagnosticKey> reported;
        // The closure refers to the observer, the last key and ctx, so it may be called only while
        // this block is running.
        run.sink = [&](const core::AcquisitionEvent& event) -> CoreResult<void> {
            auto now = observer->snapshot();
            // Answer counts move with every tile; a snapshot is written when its key moves.
            if (auto key = diagnostic_key(now); !reported || !(*reported == key)) {
                // Stored before the write, so a snapshot that fails to be written is not tried
                // again for the same key.
                reported = std::move(key);
                core::AcquisitionEvent diagnostic{core::AcquisitionEvent::Kind::diagnostic,
                                                  core::write_acquisition_diagnostic_value(now)};
                // The snapshot precedes its event. A cancellation or pause noticed here returns at
                // once, and the event itself is not passed on.
                if (auto ok = job_event_sink(ctx, diagnostic); !ok) return ok;
            }
            return job_event_sink(ctx, event);
        };
        {
            // The inner scope ends the binding as soon as the job returns, before the final
            // figures are put in.
            core::DiagnosticBinding binding(observer);
            outcome = core::execute_imagery_job(run);
        }
        observer->update([&](core::AcquisitionDiagnostic& d) {
            if (outcome) {
                d.phase = "completed";
                return;
            }
            const auto& e = outcome.error();
            // The status comes from the first place that has one: the error itself, then a source
            // access failure, then the message text.
            std::optional<std::uint16_t> status = e.http_status;
            if (!status && e.diagnostic)
                if (auto* access = std::get_if<core::SourceAccessFailure>(&*e.diagnostic)) status = access->httpStatus;
            if (!status) status = core::diagnostic_http_status(e.message);
            core::set_failure(d, e.code, std::nullopt, status);
            if (e.diagnostic)
                if (auto* network = std::get_if<core::NetworkFailure>(&*e.diagnostic)) d.network_cause = network->cause;
            // Applied last, so a phase named by the error replaces the one held until then.
            if (e.phase) d.phase = *e.phase;
        });
        (void)job_event_sink(ctx, {core::AcquisitionEvent::Kind::diagnostic,
                                   core::write_acquisition_diagnostic_value(observer->snapshot())});
    }

    // The pending progress goes first, at the time it is written; a failed write of it never
    // keeps the end state out.
    if (ctx.pending) {
        auto [completed, total] = *ctx.pending;
        ctx.pending.reset();
        if (auto ok = ledger_record_progress(ledger, in.job_id, completed, total, ctx.clock()); !ok)
            std::fprintf(stderr, "imagery job %s: progress not recorded: %s: %s\n", in.job_id.c_str(),
                         ok.error().code.c_str(), ok.error().message.c_str());
    }
    if (!outcome) {
        const auto& e = outcome.error();
        // The event sink returns the first two codes when it sees the pause or cancel flag. Every
        // other code ends the job as failed.
        const JobState to =
            e.code == "PAUSED" ? JobState::paused : e.code == "CANCELLED" ? JobState::cancelled : JobState::failed;
        auto moved = write_end_state(ledger, ctx, to, e.code, e.diagnostic);
        if (!moved) return std::unexpected(core_error(moved.error()));
        return std::unexpected(e);
    }
    // A good download does not complete the job here. It is first recorded as verifying, and the
    // recovery step below settles that state.
    auto verifying = write_end_state(ledger, ctx, JobState::verifying, std::nullopt, std::nullopt);
    if (!verifying) return std::unexpected(core_error(verifying.error()));
    auto settled = ledger_recover_verifying_job(ledger, in.job_id, in.services);
    if (!settled) return std::unexpected(core_error(settled.error()));
    // The recovery works on the ledger, so the job is read again to return its settled state
    // instead of the copy held here.
    auto final_job = ledger_job_get(ledger, in.job_id);
    if (!final_job) return std::unexpected(core_error(final_job.error()));
    if (!*final_job) return core::core_fail("JOB_NOT_FOUND", "Job was not found");
    return std::move(**final_job);
}

}  // namespace tellan::task_engine

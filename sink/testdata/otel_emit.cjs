// Sends traces, logs and metrics with the OpenTelemetry JS SDK's own OTLP
// exporters, unchanged, and prints what it exported and how each export
// ended as one JSON object on standard output.
//
//   node otel_emit.cjs <base url> <json|proto> <gzip|none> <run id>
//
// The modules are found through NODE_PATH (the tools folder's node_modules).
'use strict';

const api = require('@opentelemetry/api');
const { resourceFromAttributes } = require('@opentelemetry/resources');
const { BasicTracerProvider, BatchSpanProcessor } = require('@opentelemetry/sdk-trace-base');
const { LoggerProvider, BatchLogRecordProcessor } = require('@opentelemetry/sdk-logs');
const { MeterProvider, PeriodicExportingMetricReader, AggregationTemporality } = require('@opentelemetry/sdk-metrics');

const [baseUrl, protocol, compression, runId] = process.argv.slice(2);
const packages = {
  json: {
    traces: '@opentelemetry/exporter-trace-otlp-http',
    logs: '@opentelemetry/exporter-logs-otlp-http',
    metrics: '@opentelemetry/exporter-metrics-otlp-http',
  },
  proto: {
    traces: '@opentelemetry/exporter-trace-otlp-proto',
    logs: '@opentelemetry/exporter-logs-otlp-proto',
    metrics: '@opentelemetry/exporter-metrics-otlp-proto',
  },
}[protocol];

const warnings = [];
api.diag.setLogger(
  {
    error: (...a) => warnings.push(a.map(String).join(' ')),
    warn: (...a) => warnings.push(a.map(String).join(' ')),
    info: () => {},
    debug: () => {},
    verbose: () => {},
  },
  api.DiagLogLevel.WARN,
);

const results = [];
// Records how every export call of `exporter` ended.
function recorded(signal, exporter) {
  const original = exporter.export.bind(exporter);
  exporter.export = (items, done) =>
    original(items, (result) => {
      results.push({ signal, code: result.code, error: result.error ? String(result.error) : null });
      done(result);
    });
  return exporter;
}

function options(path) {
  return { url: `${baseUrl}${path}`, compression, timeoutMillis: 10000 };
}

const resource = resourceFromAttributes({ 'service.name': `emitter-${runId}`, 'velun.run': runId });

async function main() {
  const { OTLPTraceExporter } = require(packages.traces);
  const { OTLPLogExporter } = require(packages.logs);
  const { OTLPMetricExporter } = require(packages.metrics);

  const tracerProvider = new BasicTracerProvider({
    resource,
    spanProcessors: [new BatchSpanProcessor(recorded('traces', new OTLPTraceExporter(options('/v1/traces'))), { maxExportBatchSize: 2 })],
  });
  const loggerProvider = new LoggerProvider({
    resource,
    processors: [new BatchLogRecordProcessor({ exporter: recorded('logs', new OTLPLogExporter(options('/v1/logs'))), maxExportBatchSize: 2 })],
  });
  const reader = new PeriodicExportingMetricReader({
    exporter: recorded('metrics', new OTLPMetricExporter({ ...options('/v1/metrics'), temporalityPreference: AggregationTemporality.CUMULATIVE })),
    exportIntervalMillis: 3600000,
  });
  const meterProvider = new MeterProvider({ resource, readers: [reader] });

  const spans = [];
  const tracer = tracerProvider.getTracer('velun-emitter');
  for (let i = 0; i < 5; i++) {
    const span = tracer.startSpan(`op-${runId}-${i}`, {
      attributes: { 'session.id': `session-${runId}`, 'step.index': i, 'gen_ai.system': 'test' },
    });
    span.end();
    const c = span.spanContext();
    spans.push({ traceId: c.traceId, spanId: c.spanId, name: `op-${runId}-${i}` });
  }

  const logs = [];
  const logger = loggerProvider.getLogger('velun-emitter');
  for (let i = 0; i < 3; i++) {
    const body = `log-${runId}-${i}`;
    logger.emit({ body, severityText: 'INFO', attributes: { 'session.id': `session-${runId}`, 'log.index': i } });
    logs.push({ body });
  }

  const meter = meterProvider.getMeter('velun-emitter');
  const counter = meter.createCounter(`requests_${runId}`);
  counter.add(3, { 'session.id': `session-${runId}`, route: 'a' });
  counter.add(4, { 'session.id': `session-${runId}`, route: 'b' });
  const metrics = [{ name: `requests_${runId}`, points: 2 }];

  await tracerProvider.forceFlush();
  await loggerProvider.forceFlush();
  await meterProvider.forceFlush();
  await Promise.all([tracerProvider.shutdown(), loggerProvider.shutdown()]);
  // The meter provider is not shut down: its shutdown would export the same
  // cumulative points a second time.
  process.stdout.write(JSON.stringify({ spans, logs, metrics, results, warnings }) + '\n');
  process.exit(0);
}

main().catch((e) => {
  process.stdout.write(JSON.stringify({ fatal: String(e && e.stack || e), results, warnings }) + '\n');
  process.exit(1);
});

"""The monitoring station: pdcnn-monitor (monitor) watches folders, opens
only what may be read (guard), classifies it (recording_classifier), keeps
the results in a database (store), checks alarm rules (rules) and tells
other systems (integration: mqtt, metrics, retention); pdcnn-review (review)
shows the store as web pages (queries, signin)."""

"""The monitoring station: pdcnn-monitor (monitor) watches folders and
classifies what arrives (recording_classifier), keeps the results in a
database (store), checks alarm rules (rules) and tells other systems
(integration: mqtt, metrics, retention); pdcnn-review (review) shows the
store as web pages (queries, signin), with guard checking the files it is
offered."""
